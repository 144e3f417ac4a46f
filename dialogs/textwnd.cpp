// The text window (server file editor or viewer, local file viewer, startup monitor) and the
// auto-reconnect notice. GTK main thread only.
#include "dialogs/gui.h"

#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>

#include "foundation/files.h"
#include "foundation/process.h"
#include "session/config.h"
#include "session/log.h"
#include "session/messages.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/utils.h"
#include "src/userfiles.h"
#include "utils/gtkutils.h"
#include "utils/netwait.h"
#include "utils/msgbox.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// Runs one text window, used as server file editor or viewer, local file editor or startup
// monitor, and a separate reconnect notice. The text window's state is in the static tw, so a Run
// call is refused while a window exists. A Run call fills tw, builds the window, loads the text
// and waits in a main loop of its own. The button handlers save, set tw.result and destroy the
// window; onDestroy then ends the loop and resets tw. The notice is driven by its caller, whose
// calls pump GTK events while s_notice exists.
enum { TEXT_CLOSED = 2, TEXT_SAVED = 4, TEXT_SAVED_AS = 5 };
enum { LOCAL_PIECE = 254, LOCAL_BIG_PIECES = 20 };

// The mode is monitor, local or, with both 0, a server file. The strings are GLib copies owned by
// this struct: onDestroy frees them, except name while a Run call still has to read it.
struct TextWindow {
    GtkWidget *window;
    GtkWidget *parent;
    int monitor;
    int editable;
    int global;
    int local;
    gchar *name;       // server file's own name (never split at "@"), or the local file's base name
    gchar *group;      // the server file's group, NULL for none
    gchar *path;       // local file
    gchar *directory;  // its directory
    // One of the TEXT_ values for a Run call. onDestroy leaves it alone, because runWindow reads
    // it after the window has gone.
    int result;
    // Set by onChanged only; it puts the star in the title and makes onCancel ask before closing.
    int changed;
    int waiting;  // a Run call waits for the window and takes name and result
    GMainLoop *loop;
};

// tw.window is the busy flag: not NULL means that the one text window is taken, whatever its mode.
static TextWindow tw;
// Says that monitor strings are wanted; the window itself comes with the first string, and only
// then is tw.monitor set.
static int s_monitorOn;
static GtkWidget *s_monitorParent;

static const char *roleName(void)
{
    if (tw.monitor)
        return MSGtr("Tolvar Vimora Startup Monitor");
    return MSGtr(tw.editable ? "Text File Editor" : "Text File Viewer");
}

// Whether the text may be edited and saved: never in the monitor, always for a local file, and for
// a server file only when it is editable and not global.
static int enableFlag(void)
{
    if (tw.monitor)
        return 0;
    if (tw.local)
        return 1;
    return tw.editable && !tw.global;
}

// Builds "role - name", with a star after the name once an editable text was changed, as in "Text
// File Editor - notes.txt*". Without a name, as in the monitor, the role stands alone.
static void setTitle(void)
{
    if (!tw.window)
        return;
    int e = enableFlag();
    char *named = tw.name && *tw.name ? CONNmngrMakeFilename(tw.group, tw.name) : NULL;
    gchar *name = named ? GTKsafeText(named, 0) : NULL;
    // The joined name is released with free, while the GTKsafeText copy needs g_free.
    free(named);
    gchar *title = name ? g_strdup_printf("%s - %s%s", roleName(), name, tw.changed && e ? "*" : "")
                        : g_strdup(roleName());
    gtk_window_set_title(GTK_WINDOW(tw.window), title);
    g_free(title);
    g_free(name);
}

static void showIf(GtkWidget *w, int shown)
{
    if (shown)
        gtk_widget_show(w);
    else
        gtk_widget_hide(w);
}

// Fits the window to the mode in tw. buildWindow makes all four buttons every time, so this must
// run after it, and again whenever editable or changed takes a new value.
static void applyLayout(void)
{
    GtkWidget *w = tw.window;
    if (!w)
        return;
    int e = enableFlag();
    gtk_widget_set_sensitive(lookup_widget(w, "txtEditor"), tw.monitor ? FALSE : tw.local ? TRUE : e);
    GtkWidget *save = lookup_widget(w, "btnSave"), *saveAs = lookup_widget(w, "btnSaveAs");
    showIf(save, !tw.monitor && !tw.local);
    gtk_widget_set_sensitive(save, e);
    showIf(saveAs, !tw.monitor);
    gtk_widget_set_sensitive(saveAs, tw.local ? TRUE : e);
    showIf(lookup_widget(w, "btnCancel"), !tw.monitor);
    showIf(lookup_widget(w, "btnClose"), tw.monitor);
    setTitle();
}

// Returns a copy of the whole buffer, to be freed with g_free; length counts bytes, not
// characters. The window must still exist.
static gchar *bufferText(int *length)
{
    GtkTextBuffer *b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(lookup_widget(tw.window, "txtEditor")));
    GtkTextIter s, e;
    gtk_text_buffer_get_bounds(b, &s, &e);
    gchar *text = gtk_text_buffer_get_text(b, &s, &e, TRUE);
    *length = (int)strlen(text);
    return text;
}

static void onChanged(GtkTextBuffer *, gpointer)
{
    tw.changed = 1;
    applyLayout();
}

// The single cleanup for every way the window can go: a button, a failed load or the parent's end.
// Handlers must therefore not use tw.path, tw.group or tw.window after destroying the window.
static void onDestroy(GtkWidget *, gpointer)
{
    if (tw.loop)
        g_main_loop_quit(tw.loop);
    tw.window = NULL;
    tw.parent = NULL;
    g_free(tw.path);
    g_free(tw.directory);
    tw.path = tw.directory = NULL;
    // With a Run call waiting, name must outlive the window: runWindow copies it for its caller
    // and then frees it.
    if (!tw.waiting) {
        g_free(tw.name);
        tw.name = NULL;
    }
    g_free(tw.group);
    tw.group = NULL;
    tw.monitor = tw.editable = tw.global = tw.local = tw.changed = 0;
    // Closing the window also switches the monitor off, so later strings do not bring it back
    // until SetStartupMonitor is called again.
    s_monitorOn = 0;
    s_monitorParent = NULL;
}

// ---- saving ----

struct TextBytes {
    // Borrowed from writeLocal, which frees the text only after fileSave has returned.
    const gchar *text;
    int length;
};

// The writer callback for fileSave: nonzero means that every byte was taken. An empty text counts
// as success without a write.
static int writeText(FILE *f, void *user)
{
    TextBytes *t = (TextBytes *)user;
    return t->length <= 0 || fwrite(t->text, 1, (size_t)t->length, f) == (size_t)t->length;
}

// Writes the buffer to path and returns nonzero on success. A NULL path or a failed save ends in a
// message box, and the window and its text stay for another try.
static int writeLocal(const char *path)
{
    int length = 0;
    gchar *text = bufferText(&length);
    TextBytes t = {text, length};
    int ok = path && fileSave(path, FILE_MODE_KEEP_UMASK, writeText, &t);
    g_free(text);
    if (!ok) {
        gchar *msg = g_strconcat(MSGtr(MESGWarnFileCannotOpen), path ? path : "", NULL);
        ShowMessage(tw.parent, 0, 2, msg);
        g_free(msg);
    }
    return ok;
}

// The file of that own name and group (NULL: none).
static int saveServer(const char *name, const char *group, int overwrite)
{
    int length = 0;
    gchar *text = bufferText(&length);
    UserFile *file = CONNmngrBuildUserFile(name, NULL, group, tw.global, 'c');
    int r = CONNmngrSaveUserFileOf(file, overwrite, length, text);
    ufFree(file);
    g_free(text);
    return r;
}

// Shows the last error text, so it has to be called before anything else can replace that text.
static void saveFailed(int r)
{
    ShowMessage(tw.window, r == 128, 2, UTILSgetLastErrorMsg());
}

static void onSave(GtkWidget *, gpointer)
{
    // The Save button is hidden for a local file; this branch is reached through onCancel when the
    // user answers that the changes should be saved.
    if (tw.local) {
        if (writeLocal(tw.path)) {
            tw.result = TEXT_SAVED;
            gtk_widget_destroy(tw.window);
        }
        return;
    }
    int r = saveServer(tw.name, tw.group, 1);
    // Only 1 is success. On any other code the window stays open, so the user's text is not lost.
    if (r != 1) {
        saveFailed(r);
        return;
    }
    tw.result = TEXT_SAVED;
    gtk_widget_destroy(tw.window);
}

// Declared ahead because the two functions call each other: a refused or failed choice opens the
// chooser again.
static void startLocalSaveAs(void);
static gchar *s_saveAsProposal;  // the path the last Save As chooser proposed

static void onLocalSaveAsOk(GtkWidget *selector, gpointer)
{
    // The returned string belongs to GTK, so it is copied before the selector is destroyed.
    gchar *chosen = g_strdup(gtk_file_selection_get_filename(GTK_FILE_SELECTION(selector)));
    gtk_widget_destroy(selector);
    // The text window may have been closed while the chooser was up; then there is no buffer left
    // to write.
    if (!tw.window) {
        g_free(chosen);
        return;
    }
    char *dir = NULL, *full = NULL, *base = NULL;
    // The proposal left as it was is the server's name: only split, never judged as typed.
    int proposed = s_saveAsProposal && !strcmp(chosen, s_saveAsProposal);
    // writeLocal runs only when the name was accepted. Otherwise the three strings may still be
    // NULL, which g_free accepts.
    int ok = (proposed ? GuiProgramFilename(tw.window, chosen, 0, &dir, &full, &base)
                       : GuiValidFilename(tw.window, chosen, 0, NULL, &dir, &full, &base)) &&
             writeLocal(full);
    g_free(chosen);
    g_free(dir);
    g_free(full);
    g_free(base);
    // A copy saved under a chosen name closes the window but leaves tw.result at TEXT_CLOSED; only
    // onSave reports a local file as saved.
    if (ok)
        gtk_widget_destroy(tw.window);
    else
        startLocalSaveAs();
}

static void startLocalSaveAs(void)
{
    // Proposes the file's name in the user's directory. Without a directory the bare name remains,
    // since g_build_filename skips empty elements.
    gchar *initial = g_build_filename(CONFIGgetUserTVMVerDir() ? CONFIGgetUserTVMVerDir() : "",
                                      tw.name ? tw.name : "", NULL);
    GtkWidget *fs = GTKcreateFileSelection(tw.window, N_("Save As"), G_CALLBACK(onLocalSaveAsOk), NULL, NULL, initial);
    g_free(initial);
    // Replaced for each chooser, so that onLocalSaveAsOk compares the choice with the proposal of
    // the chooser that is open now.
    g_free(s_saveAsProposal);
    // as the chooser gives it back
    s_saveAsProposal = fs ? g_strdup(gtk_file_selection_get_filename(GTK_FILE_SELECTION(fs))) : NULL;
}

// A local file goes to the file chooser. A server file loops over asking for a name and saving,
// until a save succeeds or the name dialog is left with anything but 4. The new file gets no
// group, even when the opened one had one.
static void onSaveAs(GtkWidget *, gpointer)
{
    if (tw.local) {
        startLocalSaveAs();
        return;
    }
    for (;;) {
        char *name = g_strdup(tw.name ? tw.name : "");
        // The dialog runs its own events, so the window may be gone when it returns. It may also
        // have replaced name, which is why the current pointer is freed on every way out.
        if (RunFileName(tw.window, &name, ".txt") != 4 || !tw.window) {
            g_free(name);
            return;
        }
        int r = saveServer(name, NULL, 0);
        // The first try does not overwrite; 162 then leads to the overwrite question. A refusal
        // goes back to the name dialog, agreement saves again with overwrite set.
        if (r == 162) {
            if (!GuiIsOverwrite(tw.window, name, 2)) {
                g_free(name);
                continue;
            }
            r = saveServer(name, NULL, 1);
        }
        if (r == 1) {
            g_free(tw.name);
            // Ownership passes to tw before the window is destroyed, because runWindow hands this
            // name to its caller.
            tw.name = name;
            tw.result = TEXT_SAVED_AS;
            gtk_widget_destroy(tw.window);
            return;
        }
        g_free(name);
        saveFailed(r);
    }
}

// Also serves Escape and the window manager's close. Only a changed text that may be saved raises
// the question: 7 saves, 8 drops the changes, and any other answer keeps the window open.
static void onCancel(GtkWidget *, gpointer)
{
    if (tw.editable && !tw.global && tw.changed) {
        switch (GuiIsSaveChanges(tw.window, 2)) {
        case 7:
            // onSave closes the window itself on success; after a failure it must stay, so nothing
            // more is done here.
            onSave(NULL, NULL);
            return;
        case 8:
            break;
        default:
            return;
        }
    }
    if (tw.window)
        gtk_widget_destroy(tw.window);
}

// FALSE lets GTK destroy the monitor at once. In the other modes onCancel has already destroyed
// the window or the user chose to stay, so TRUE keeps GTK from destroying it regardless.
static gboolean onDelete(GtkWidget *, GdkEvent *, gpointer)
{
    if (tw.monitor)
        return FALSE;
    onCancel(NULL, NULL);
    return TRUE;
}

static void onClose(GtkWidget *, gpointer)
{
    if (tw.window)
        gtk_widget_destroy(tw.window);
}

// ---- building ----

static GtkWidget *addButton(GtkWidget *window, GtkWidget *box, const char *name, const char *label, const char *stock,
                            const char *suffix, GCallback handler)
{
    // The name is the key under which applyLayout looks the button up, so the two must agree.
    GtkWidget *b = GTKimageButton(window, label, stock, suffix, name);
    GTK_WIDGET_SET_FLAGS(b, GTK_CAN_DEFAULT);
    gtk_container_add(GTK_CONTAINER(box), b);
    gtk_widget_show_all(b);
    g_signal_connect(b, "clicked", handler, NULL);
    return b;
}

// Builds the window empty and hidden and stores it in tw.window. The caller still has to fill the
// text, call applyLayout and show it.
static void buildWindow(GtkWidget *parent, int width, int height)
{
    GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    tw.window = w;
    // Registers the widget on the window under a name; lookup_widget finds it by that name later.
    GLADE_HOOKUP_OBJECT(w, w, "FileEditorDlg");
    gtk_window_set_modal(GTK_WINDOW(w), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_DIALOG);
    // Together with the transient parent set below, this closes the window when its parent goes;
    // onDestroy then also ends a waiting Run call.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(w), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(w), width, height);
    GtkWidget *top = parent ? gtk_widget_get_toplevel(parent) : NULL;
    if (top && GTK_IS_WINDOW(top)) {
        gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER_ON_PARENT);
        gtk_window_set_transient_for(GTK_WINDOW(w), GTK_WINDOW(top));
        GdkPixbuf *icon = gtk_window_get_icon(GTK_WINDOW(top));
        gtk_window_set_icon(GTK_WINDOW(w), icon ? icon : GTKprogramIcon());
    } else {
        gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
        gtk_window_set_icon(GTK_WINDOW(w), GTKprogramIcon());
    }
    GtkWidget *vbx = gtk_vbox_new(FALSE, 7);
    gtk_container_set_border_width(GTK_CONTAINER(vbx), 7);
    gtk_container_add(GTK_CONTAINER(w), vbx);
    GLADE_HOOKUP_OBJECT(w, vbx, "vbxDialog");
    GtkWidget *scr = gtk_scrolled_window_new(NULL, NULL);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scr), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scr), GTK_SHADOW_IN);
    gtk_box_pack_start(GTK_BOX(vbx), scr, TRUE, TRUE, 0);
    GLADE_HOOKUP_OBJECT(w, scr, "scrEditor");
    GtkWidget *text = gtk_text_view_new();
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(text), 4);
    gtk_container_add(GTK_CONTAINER(scr), text);
    GLADE_HOOKUP_OBJECT(w, text, "txtEditor");
    GtkWidget *hbx = gtk_hbutton_box_new();
    gtk_button_box_set_layout(GTK_BUTTON_BOX(hbx), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(hbx), 7);
    gtk_box_pack_end(GTK_BOX(vbx), hbx, FALSE, FALSE, 0);
    GLADE_HOOKUP_OBJECT(w, hbx, "hbxButton");
    // Shows the contents but not the window, so the user does not see it before its text and
    // layout are ready.
    gtk_widget_show_all(vbx);
    addButton(w, hbx, "btnSave", N_("_Save"), GTK_STOCK_SAVE, "Save", G_CALLBACK(onSave));
    addButton(w, hbx, "btnSaveAs", N_("Save _As..."), GTK_STOCK_SAVE_AS, "SaveAs", G_CALLBACK(onSaveAs));
    GtkWidget *cancel = addButton(w, hbx, "btnCancel", N_("_Cancel"), GTK_STOCK_CANCEL, "Cancel", G_CALLBACK(onCancel));
    GtkWidget *close = addButton(w, hbx, "btnClose", N_("C_lose"), GTK_STOCK_CLOSE, "Close", G_CALLBACK(onClose));
    GtkAccelGroup *accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(w), accel);
    // Escape is bound to both Cancel and Close. applyLayout shows only one of them, and GTK does
    // not activate an accelerator on a hidden button.
    gtk_widget_add_accelerator(cancel, "clicked", accel, GDK_Escape, (GdkModifierType)0, (GtkAccelFlags)0);
    gtk_widget_add_accelerator(close, "clicked", accel, GDK_Escape, (GdkModifierType)0, (GtkAccelFlags)0);
    // The window holds its own reference to the group, so the local one is dropped.
    g_object_unref(accel);
    g_signal_connect(w, "destroy", G_CALLBACK(onDestroy), NULL);
    g_signal_connect(w, "delete_event", G_CALLBACK(onDelete), NULL);
}

// Replaces the whole text, which GTK requires to be valid UTF-8. A length of -1 means up to the
// terminating NUL.
static void setBufferText(const char *text, int length)
{
    GtkTextBuffer *b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(lookup_widget(tw.window, "txtEditor")));
    gtk_text_buffer_set_text(b, text, length);
}

// To be called after the first setBufferText, or loading the file would already count as a change
// by the user.
static void connectChanged(void)
{
    GtkTextBuffer *b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(lookup_widget(tw.window, "txtEditor")));
    g_signal_connect(b, "changed", G_CALLBACK(onChanged), NULL);
}

// Shows the window; with a parent waits until it is gone and hands back the result.
static int runWindow(GtkWidget *parent, char **name)
{
    gtk_widget_show(tw.window);
    // Without a parent the call does not wait: the window stays open on its own, and onDestroy
    // frees the name later.
    if (!parent)
        return TEXT_CLOSED;
    // Set before the loop starts, so that onDestroy leaves tw.name in place however the window is
    // closed.
    tw.waiting = 1;
    tw.loop = g_main_loop_new(NULL, FALSE);
    g_main_loop_run(tw.loop);
    g_main_loop_unref(tw.loop);
    tw.loop = NULL;
    tw.waiting = 0;
    int result = tw.result;
    // The caller's string is released with free, so the new one comes from strdup and not from
    // GLib.
    if (result == TEXT_SAVED_AS && name) {
        free(*name);
        *name = strdup(tw.name ? tw.name : "");
    }
    g_free(tw.name);
    tw.name = NULL;
    return result;
}

// Takes a name that may carry a group, splits a copy and passes both parts to RunFileEditorOf. The
// caller's *name is replaced only on TEXT_SAVED_AS and is otherwise left as it was. Returns 0 when
// a window is open or the file could not be fetched.
int RunFileEditor(GtkWidget *parent, char **name, int editable, int global)
{
    if (tw.window || !name || !*name)
        return 0;
    char *own = strdup(*name);
    char *group = own ? CONNmngrSplitFilename(own) : NULL;
    char *named = own;  // replaced (and own freed) when saved under a new name
    int r = own ? RunFileEditorOf(parent, &named, group, editable, global) : 0;
    if (r == TEXT_SAVED_AS) {
        free(*name);
        *name = named;
    } else
        free(own);
    free(group);
    return r;
}

// Edits or shows the server file with this exact name and group. *name must be a malloc string,
// since runWindow frees and replaces it after Save As. Returns 0 when refused or when the fetch
// fails, else a TEXT_ value.
int RunFileEditorOf(GtkWidget *parent, char **name, const char *group, int editable, int global)
{
    if (tw.window || !name || !*name)
        return 0;
    tw.parent = parent;
    tw.name = g_strdup(*name);
    tw.group = group ? g_strdup(group) : NULL;
    tw.result = TEXT_CLOSED;
    tw.editable = editable;
    tw.global = global;
    s_monitorOn = 0;
    s_monitorParent = NULL;
    buildWindow(parent, 550, 300);
    uint32_t got = 0;
    uint8_t *fetched = NULL;
    UserFile *file = CONNmngrBuildUserFile(*name, NULL, group, global, 'c');
    int r = CONNmngrGetUserFileOf(file, &got, &fetched);
    ufFree(file);
    char *bytes = (char *)fetched;
    int length = got > 0x7FFFFFFFu ? 0 : (int)got;
    if (r != 1) {
        free(bytes);
        ShowMessage(parent, 0, 2, UTILSgetLastErrorMsg());
        // Nothing waits yet, so onDestroy frees name and group too and leaves tw ready for the
        // next window.
        gtk_widget_destroy(tw.window);
        return 0;
    }
    if (!bytes || length < 0)
        length = 0;
    // The conversion can change the length, so it comes before the UTF-8 check and the copying
    // loop, which both rely on it.
    UTILSdoCRLFConvert(bytes, &length);
    // A file that is not UTF-8 text (a bad byte, a NUL) could not be saved back as it was:
    // it is only shown, each such byte replaced, and nothing can be saved.
    if (length > 0 && !g_utf8_validate(bytes, length, NULL))
        tw.editable = 0;
    // GTKsafeText takes a C string and would stop at the first NUL, so each NUL becomes U+FFFD
    // first: the 3 bytes a, NUL, b turn into 5 bytes.
    GString *raw = g_string_sized_new((gsize)length);
    for (int i = 0; i < length; i++) {
        if (bytes[i])
            g_string_append_c(raw, bytes[i]);
        else
            g_string_append(raw, "\xEF\xBF\xBD");
    }
    gchar *shown = GTKsafeText(raw->str, 0);
    g_string_free(raw, TRUE);
    free(bytes);
    setBufferText(shown, -1);
    g_free(shown);
    connectChanged();
    tw.changed = 0;
    // Comes after the UTF-8 check, so that a text found not to be editable gets the viewer's title
    // and disabled buttons.
    applyLayout();
    return runWindow(parent, name);
}

// The file as one valid UTF-8 text; a character cut by the piece boundary is carried into
// the next piece. *pieces counts the pieces read.
static int readLocalText(const char *path, GString **out, int *pieces)
{
    FILE *f = NULL;
    // Tries up to 10 times, but only while the open was interrupted or temporarily refused; any
    // other error ends it at once.
    for (int i = 0; i < 10 && !f; i++) {
        f = fopen(path, "rbe");
        if (!f && errno != EINTR && errno != EAGAIN)
            break;
    }
    if (!f) {
        gchar *msg = g_strconcat(MSGtr(MESGWarnFileCannotOpen), path, NULL);
        UTILSsetLastErrorMsg(msg);
        g_free(msg);
        return 0;
    }
    GString *text = g_string_new(NULL);
    // Room for one piece and a carried start of a character: at most 3 + 254 = 257 of the 258
    // bytes are used.
    char buf[LOCAL_PIECE + 4];
    size_t carry = 0;
    int ok = 1;
    *pieces = 0;
    for (;;) {
        size_t n = fread(buf + carry, 1, LOCAL_PIECE, f);
        if (n == 0)
            break;
        (*pieces)++;
        size_t have = carry + n;
        const gchar *end = NULL;
        // On failure end points at the first bad byte. Only a character cut by the end of the
        // piece is accepted: fewer than 4 bytes left, no NUL, and GLib's -2 for an incomplete
        // sequence. If a piece ends in C3, the first byte of a two-byte character, that byte is
        // carried and the next piece completes it.
        if (!g_utf8_validate(buf, (gssize)have, &end)) {
            size_t rest = have - (size_t)(end - buf);
            if (rest >= 4 || *end == 0 || g_utf8_get_char_validated(end, (gssize)rest) != (gunichar)-2) {
                ok = 0;
                break;
            }
        }
        size_t good = (size_t)(end - buf);
        g_string_append_len(text, buf, (gssize)good);
        carry = have - good;
        // memmove, because in a short piece the carried bytes can overlap their new place.
        memmove(buf, buf + good, carry);
    }
    // Bytes still carried at the end of the file mean that its last character is incomplete, so
    // the file is not text.
    if (ferror(f) || carry)
        ok = 0;
    fclose(f);
    if (!ok) {
        gchar *msg = g_strconcat(MSGtr(MESGWarnFileCannotOpen), path, "\n", MSGtr(MESGWarnFileIsNotText), NULL);
        UTILSsetLastErrorMsg(msg);
        g_free(msg);
        g_string_free(text, TRUE);
        return 0;
    }
    *out = text;
    return 1;
}

// Opens a local file for editing. It is read completely before tw is touched, so a file that
// cannot be shown leaves no window and no state behind.
int RunLocalFileEditor(GtkWidget *parent, const char *path)
{
    if (tw.window || !path || !*path)
        return 0;
    // The path is one the program made (a download's local copy), not a typed name: the
    // rules for typed names would refuse a server's "report (1).ps". It is only split.
    const char *slash = strrchr(path, '/');
    // Needs a slash with a name after it: a bare "a.ps" and a directory "/tmp/" are both refused.
    if (!slash || !slash[1])
        return 0;
    // The directory keeps its slash: "/tmp/a.ps" gives "/tmp/" and "a.ps".
    char *dir = g_strndup(path, slash - path + 1), *full = g_strdup(path), *base = g_strdup(slash + 1);
    GString *text = NULL;
    int pieces = 0;
    if (!readLocalText(full, &text, &pieces)) {
        ShowMessage(parent, 0, 2, UTILSgetLastErrorMsg());
        g_free(dir);
        g_free(full);
        g_free(base);
        return 0;
    }
    tw.parent = parent;
    tw.local = 1;
    tw.editable = 1;
    tw.global = 0;
    tw.result = TEXT_CLOSED;
    // From here on tw owns the three strings, and onDestroy or runWindow frees them.
    tw.directory = dir;
    tw.path = full;
    tw.name = base;
    s_monitorOn = 0;
    s_monitorParent = NULL;
    // 20 pieces hold 20 * 254 = 5080 bytes; a file of 5081 bytes needs a 21st and gets the larger
    // window.
    int big = pieces > LOCAL_BIG_PIECES;
    buildWindow(parent, big ? 600 : 550, big ? 500 : 300);
    gtk_window_set_position(GTK_WINDOW(tw.window), GTK_WIN_POS_CENTER);
    setBufferText(text->str, (int)text->len);
    g_string_free(text, TRUE);
    connectChanged();
    tw.changed = 0;
    applyLayout();
    gtk_widget_show(tw.window);
    GTKwindowMoveToCenter(tw.window);
    return runWindow(parent, NULL);
}

// Only switches the monitor on or off. It is ignored while a text window is open, so neither a
// running monitor nor an editor is disturbed.
void SetStartupMonitor(GtkWidget *parent, int on)
{
    if (tw.window)
        return;
    s_monitorOn = on != 0;
    s_monitorParent = on ? parent : NULL;
}

int StartupMonitorIsOn(void)
{
    return s_monitorOn;
}

// Appends one translated line, creating the window with the first. NULL closes the monitor; an
// empty string gives a blank line.
void StartupMonitor_add_string(const char *text)
{
    if (!s_monitorOn)
        return;
    if (!tw.window) {
        GtkWidget *parent = s_monitorParent;
        tw.parent = parent;
        tw.monitor = 1;
        tw.result = 0;
        buildWindow(parent, 350, 250);
        applyLayout();
        GTKnetWaitAnswers(tw.window, 1);  // repaints during the login's waits; closing it cancels them
        gtk_widget_show(tw.window);
        gtk_window_present(GTK_WINDOW(tw.window));
    } else if (!tw.monitor) {
        return;
    }
    if (!text) {
        gtk_widget_destroy(tw.window);
        return;
    }
    // The catalogue's header is the translation of the empty id.
    gchar *shown = GTKsafeText(*text ? MSGtr(text) : "", 0);
    GtkTextView *view = GTK_TEXT_VIEW(lookup_widget(tw.window, "txtEditor"));
    GtkTextBuffer *b = gtk_text_view_get_buffer(view);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(b, &end);
    gtk_text_buffer_insert(b, &end, shown, -1);
    size_t n = strlen(shown);
    // Testing n first keeps an empty string from being read at index -1. A text that already ends
    // in a newline gets no second one.
    if (n == 0 || shown[n - 1] != '\n') {
        gtk_text_buffer_get_end_iter(b, &end);
        gtk_text_buffer_insert(b, &end, "\n", 1);
    }
    g_free(shown);
    gtk_text_buffer_get_end_iter(b, &end);
    // A mark rather than an iterator, because GTK can scroll to it correctly even when the new
    // line's height is not yet computed.
    GtkTextMark *mark = gtk_text_buffer_create_mark(b, NULL, &end, FALSE);
    gtk_text_view_scroll_to_mark(view, mark, 0, TRUE, 0.0, 0.5);
    gtk_text_buffer_delete_mark(b, mark);
    // Paints the new line now, since the caller may be busy for a while before the main loop runs
    // again.
    if (tw.window->window)
        gdk_window_process_updates(tw.window->window, TRUE);
    gtk_window_present(GTK_WINDOW(tw.window));
}

// ---- auto-reconnect notice ----

static GtkWidget *s_notice;

// The one place that clears s_notice. The waiting loops below watch that pointer to learn that the
// user closed the notice.
static void noticeGone(GtkWidget *, gpointer)
{
    s_notice = NULL;
}

// The button is packed into the action area by hand, so a click emits no dialog response and needs
// this handler.
static void noticeButton(GtkWidget *, gpointer)
{
    if (s_notice)
        gtk_widget_destroy(s_notice);
}

// Escape and the window-manager close both end the notice.
static void noticeResponse(GtkDialog *, gint, gpointer)
{
    if (s_notice)
        gtk_widget_destroy(s_notice);
}

// Handles the events that are already queued and returns without blocking.
static void runPending(void)
{
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
}

// Shows the notice and returns at once; an existing one is kept with its present text. It reacts
// to the user only while a caller pumps events, as AutoReconnectDlgYield and
// AutoReconnectDlgWaitClose do.
void AutoReconnectDlgCreate(void)
{
    if (!s_notice) {
        GtkWidget *d = gtk_dialog_new();
        s_notice = d;
        gchar *title = g_strdup_printf("%s - %s", MSGtr(MESGtvmClient), MSGtr("Reconnecting..."));
        gtk_window_set_title(GTK_WINDOW(d), title);
        g_free(title);
        gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER_ALWAYS);
        gtk_window_set_modal(GTK_WINDOW(d), TRUE);
        gtk_window_set_resizable(GTK_WINDOW(d), FALSE);
        gtk_window_set_type_hint(GTK_WINDOW(d), GDK_WINDOW_TYPE_HINT_DIALOG);
        gtk_window_set_gravity(GTK_WINDOW(d), GDK_GRAVITY_CENTER);
        gtk_window_set_icon(GTK_WINDOW(d), GTKprogramIcon());
        GLADE_HOOKUP_OBJECT(d, d, "AutoReconnectDlg");
        GTKnetWaitAnswers(d, 1);  // its Cancel also ends the attempt's waits
        GtkWidget *vbx = GTK_DIALOG(d)->vbox;
        GLADE_HOOKUP_OBJECT(d, vbx, "vbxDialog");
        GtkWidget *row = gtk_hbox_new(FALSE, 7);
        gtk_container_set_border_width(GTK_CONTAINER(row), 7);
        gtk_box_pack_start(GTK_BOX(vbx), row, TRUE, TRUE, 7);
        GLADE_HOOKUP_OBJECT(d, row, "hbxMessage");
        GtkWidget *img = gtk_image_new_from_stock(GTK_STOCK_DIALOG_INFO, GTK_ICON_SIZE_DIALOG);
        gtk_box_pack_start(GTK_BOX(row), img, FALSE, FALSE, 0);
        GLADE_HOOKUP_OBJECT(d, img, "imgType");
        GtkWidget *lbl = gtk_label_new(MESGInfoAttemptingReconnect);
        gtk_label_set_line_wrap(GTK_LABEL(lbl), TRUE);
        gtk_label_set_justify(GTK_LABEL(lbl), GTK_JUSTIFY_LEFT);
        gtk_box_pack_start(GTK_BOX(row), lbl, TRUE, TRUE, 0);
        GLADE_HOOKUP_OBJECT(d, lbl, "lblMessage");
        GtkWidget *area = GTK_DIALOG(d)->action_area;
        gtk_button_box_set_layout(GTK_BUTTON_BOX(area), GTK_BUTTONBOX_END);
        GLADE_HOOKUP_OBJECT(d, area, "hbxButton");
        GtkWidget *btn = gtk_button_new_with_mnemonic(MSGtr("_Cancel"));
        GTK_WIDGET_SET_FLAGS(btn, GTK_CAN_DEFAULT);
        gtk_box_pack_end(GTK_BOX(area), btn, FALSE, FALSE, 0);
        GLADE_HOOKUP_OBJECT(d, btn, "btn");
        g_signal_connect(btn, "clicked", G_CALLBACK(noticeButton), NULL);
        g_signal_connect(d, "response", G_CALLBACK(noticeResponse), NULL);
        g_signal_connect(d, "destroy", G_CALLBACK(noticeGone), NULL);
        gtk_widget_show_all(d);
        gtk_widget_grab_focus(btn);
        gtk_widget_grab_default(btn);
    }
    runPending();
}

int AutoReconnectDlgClosed(void)
{
    return s_notice == NULL;
}

// Keeps the notice alive for the given seconds. Returns 0 as soon as it is gone, also when there
// was none, and 1 when the time is up. With 0 or less it handles the queued events once.
int AutoReconnectDlgYield(int seconds)
{
    // Differences stay right across the wrap: from 4294967000 to 704 gives 1000 ms.
    uint32_t start = ServerUtilitiesGetTimeInMillis();
    uint32_t limit = seconds > 0 ? (uint32_t)seconds * 1000u : 0;
    for (;;) {
        runPending();
        if (!s_notice)
            return 0;
        // The clock wraps: compare unsigned differences.
        if (ServerUtilitiesGetTimeInMillis() - start >= limit)
            return 1;
        // A pause of 10 ms keeps the loop from using a whole processor, while a click is still
        // noticed promptly.
        usleep(10000);
    }
}

// Turns the running notice into a final message: same window and click handler, but a Close
// button, a warning icon and the given text. The text is logged even when the user has already
// closed the notice.
void AutoReconnectDlgSetButtonClose(const char *text)
{
    LOGlogInfo("%s", text ? text : "");
    if (!s_notice)
        return;
    gtk_button_set_label(GTK_BUTTON(lookup_widget(s_notice, "btn")), MSGtr("_Close"));
    // Makes the underscore in the label mark the mnemonic key instead of being shown.
    gtk_button_set_use_underline(GTK_BUTTON(lookup_widget(s_notice, "btn")), TRUE);
    gchar *shown = GTKsafeText(text ? text : "", 0);
    gtk_label_set_text(GTK_LABEL(lookup_widget(s_notice, "lblMessage")), shown);
    g_free(shown);
    gtk_image_set_from_stock(GTK_IMAGE(lookup_widget(s_notice, "imgType")), GTK_STOCK_DIALOG_WARNING,
                             GTK_ICON_SIZE_DIALOG);
    gtk_window_set_title(GTK_WINDOW(s_notice), MSGtr(MESGtvmClient));
    runPending();
}

// Blocks until the user closes the notice, sleeping in GTK between events; returns at once when
// there is none.
void AutoReconnectDlgWaitClose(void)
{
    while (s_notice)
        gtk_main_iteration_do(TRUE);
}

// Does nothing to a notice that is already gone. The events handled afterwards let the window
// vanish from the screen before the caller goes on.
void AutoReconnectDlgDestory(void)
{
    if (s_notice)
        gtk_widget_destroy(s_notice);
    runPending();
}
