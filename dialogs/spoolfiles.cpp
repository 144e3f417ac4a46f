/*
 * Shows the files waiting at the server or the proxy in a modal window and opens, saves, prints or
 * deletes the selected ones. The static S holds the one dialog, the one selector and the one
 * transfer, and S.state decides which commands may run: NONE without a dialog, IDLE with one,
 * CHOOSING while a save target is picked, then OPENING, SAVING or PRINTING. A command collects the
 * exact names, startTransfer hands them to the spool code, onProgress feeds the progress window
 * and onComplete deals with the received files. A transfer may outlive its dialog, so code that
 * runs late tests S.dialog first.
 */
#include "dialogs/spoolfiles.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "dialogs/gui.h"
#include "dix/sessionconfig.h"
#include "foundation/files.h"
#include "foundation/plist.h"
#include "session/config.h"
#include "session/messages.h"
#include "session/program.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/utils.h"
#include "src/query.h"
#include "src/spool.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"
#include "utils/netwait.h"

// Used when no command is typed or stored. The mark is replaced by the paths, so two files give
// "lpr", path, path.
static const char kDefaultPrint[] = "lpr %files%";

// COL_NAME as shown (mended and cut); COL_EXACT, hidden, as the server named the file.
enum { COL_KIND, COL_ICON, COL_NAME, COL_DATE, COL_SIZE, COL_TIME, COL_EXACT, N_COLS };

// The whole state of the dialog and its transfer, held in one static instance. A widget pointer is
// NULL when its window does not exist, and is cleared before or during the destroy so that
// handlers running then see it gone.
struct SpoolFilesState {
    GtkWidget *parent;
    int serverMode;
    GtkTreeView *list;
    GtkWidget *selector;
    GtkWidget *progress;
    // Read from the radio buttons when Save is pressed and used later, when the selector is
    // answered.
    int saveFormat;
    GtkWidget *dialog;
    // One of the SPOOLDLG_ values. Commands other than Close return at once unless it is
    // SPOOLDLG_IDLE.
    int state;
    char **saveNames;  // kept for the chooser's answer
    int saveCount;
    char *targetDir;   // of the running transfer
    char *command;     // the print command of the running transfer, or NULL
    int starting;      // the start's requests are waiting
    // Set by cancelTransfer while starting is 1, and read by startTransfer as soon as the start
    // call returns.
    int startCancelled;
};

static SpoolFilesState S;

int SPOOLDLGgetState(void)
{
    return S.state;
}

GtkWidget *SPOOLDLGgetDialog(void)
{
    return S.dialog;
}

// ---- pure helpers ----

static int isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Appends a new copy of each word between begin and end and returns how many were added. Only
// spaces and tabs separate words and quotes mean nothing: -P "a b" gives the three words -P, "a
// and b".
static int addWords(GPtrArray *out, const char *begin, const char *end)
{
    const char *p = begin;
    int n = 0;
    while (p < end) {
        while (p < end && isBlank(*p))
            p++;
        const char *w = p;
        while (p < end && !isBlank(*p))
            p++;
        if (p > w) {
            g_ptr_array_add(out, g_strndup(w, (gsize)(p - w)));
            n++;
        }
    }
    return n;
}

// Builds a NULL-ended argument vector with the paths in place of the first "%files%", or at the
// end without that mark. "lpr -s %files% -r" with /t/a and /t/b gives lpr, -s, /t/a, /t/b, -r.
// Each path is added whole, so blanks in a file name do not split it. The caller frees the result
// with SPOOLDLGfreeArgv.
char **SPOOLDLGbuildPrintArgv(const char *command, const char *const *paths, int count)
{
    if (!command)
        return NULL;
    GPtrArray *out = g_ptr_array_new();
    const char *end = command + strlen(command);
    const char *mark = strstr(command, "%files%");
    // The text before the mark is split on its own, so a word glued to the mark, as in "x%files%",
    // becomes a separate argument ahead of the paths.
    addWords(out, command, mark ? mark : end);
    for (int i = 0; i < count; i++)
        g_ptr_array_add(out, g_strdup(paths[i]));
    // 7 is the length of "%files%".
    if (mark)
        addWords(out, mark + 7, end);
    // Neither words nor paths: NULL tells the caller that there is nothing to run.
    if (out->len == 0) {
        g_ptr_array_free(out, TRUE);
        return NULL;
    }
    g_ptr_array_add(out, NULL);
    // FALSE frees only the array's header, and the element block passes to the caller. g_strfreev
    // relies on the NULL added just before.
    return (char **)g_ptr_array_free(out, FALSE);
}

void SPOOLDLGfreeArgv(char **argv)
{
    g_strfreev(argv);
}

// Compares texts only and does not touch the disk. With dir "/t/x", "/t/x/a" gives 1, while
// "/t/x/b/a", "/t/xy/a", "/t/x/" and "/t/x/.." give 0. NULL or empty arguments give 0, which makes
// removeCopy do nothing once S.targetDir is cleared.
int SPOOLDLGisDirectlyInside(const char *path, const char *dir)
{
    if (!path || !dir || !*path || !*dir)
        return 0;
    size_t d = strlen(dir);
    // Trailing slashes are left out of the compared length, so "/t/x//" counts as "/t/x", with d =
    // 4.
    while (d > 1 && dir[d - 1] == '/')
        d--;
    // An equal prefix means that path has at least d characters, so path[d] can be read. It must
    // be a slash, or "/t/xy" would pass as lying inside "/t/x".
    if (strncmp(path, dir, d) != 0 || path[d] != '/')
        return 0;
    const char *base = path + d + 1;
    if (!*base || strchr(base, '/') || !strcmp(base, ".") || !strcmp(base, ".."))
        return 0;
    return 1;
}

// Whole percent, rounded down: 1 of 3 gives 33. An empty file gives 0 rather than a division by
// zero, and so does a count above the total. The callers' 32-bit sizes times 100 fit easily in 64
// bits.
int SPOOLDLGpercent(uint64_t received, uint64_t total)
{
    if (total == 0 || total < received)
        return 0;
    return (int)(received * 100u / total);
}

// ---- icons ----

static const char *const kIconNames[] = {"iconPrintFileYes", "iconPrintFileMaybe", "iconPrintFileNo"};

// 16 x 16 sheets: green, amber and grey with a dark fold.
static void attachIcons(GtkWidget *window)
{
    static const guint32 colour[] = {0x3c9a3cff, 0xd8a020ff, 0x9a9a9aff};
    // Paints one pixbuf per entry of kIconNames and attaches it to the window under that name.
    // This must happen before the list is filled, because appendFile fetches the icons from there.
    for (int i = 0; i < 3; i++) {
        GdkPixbuf *pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
        if (!pb)
            continue;
        gdk_pixbuf_fill(pb, 0x00000000);
        // A subpixbuf shares the pixels of pb, so filling it paints a rectangle of the icon
        // itself. Releasing it afterwards drops the view and leaves the picture.
        GdkPixbuf *sheet = gdk_pixbuf_new_subpixbuf(pb, 2, 1, 12, 14);
        gdk_pixbuf_fill(sheet, colour[i]);
        g_object_unref(sheet);
        GdkPixbuf *fold = gdk_pixbuf_new_subpixbuf(pb, 10, 1, 4, 4);
        gdk_pixbuf_fill(fold, 0x404040ff);
        g_object_unref(fold);
        // The window takes over the reference and releases it together with its data.
        g_object_set_data_full(G_OBJECT(window), kIconNames[i], pb, g_object_unref);
    }
}

// Chooses the icon from the kind the server gave: 'l', 'p' and 't' get the first, 'b' the second
// or, if the configuration disables such files, the third, and any other kind the third. The
// choice is more than looks, since collectRow reads from the icon whether a row may be opened,
// saved or printed.
static const char *iconNameFor(int kind)
{
    if (kind == 'l' || kind == 'p' || kind == 't')
        return kIconNames[0];
    if (kind == 'b')
        return XDESKSETget()->DisableHandlingNonPrintableFiles ? kIconNames[2] : kIconNames[1];
    return kIconNames[2];
}

// ---- selection ----

struct Selected {
    int count;
    int printable;  // every selected row
    // Owned texts, to be released with freeNames, or NULL when only the count was wanted.
    GPtrArray *names;
};

static void collectRow(GtkTreeModel *model, GtkTreePath *, GtkTreeIter *it, gpointer data)
{
    Selected *s = (Selected *)data;
    gchar *name = NULL;
    GdkPixbuf *icon = NULL;
    // The model hands out a new copy of the text and a new reference to the pixbuf, so both must
    // be released or passed on here.
    gtk_tree_model_get(model, it, COL_EXACT, &name, COL_ICON, &icon, -1);
    s->count++;
    // Compares pointers, not pictures: the row holds the very pixbuf attached to the dialog. One
    // such row makes the whole selection not printable.
    if (S.dialog && icon == g_object_get_data(G_OBJECT(S.dialog), kIconNames[2]))
        s->printable = 0;
    if (icon)
        g_object_unref(icon);
    // The array becomes the owner of the text; without an array it is freed at once.
    if (s->names)
        g_ptr_array_add(s->names, name);
    else
        g_free(name);
}

// The selected rows; *names a new array of new texts when asked for.
static Selected selection(int wantNames)
{
    // printable starts at 1 and is only ever cleared, so an empty selection also reports 1.
    // Callers have to test count as well.
    Selected s = {0, 1, wantNames ? g_ptr_array_new() : NULL};
    if (S.list)
        gtk_tree_selection_selected_foreach(gtk_tree_view_get_selection(S.list), collectRow, &s);
    return s;
}

// The array was made without a free function, so its texts are freed one by one before it. NULL,
// the result of selection(0), is accepted.
static void freeNames(GPtrArray *names)
{
    if (!names)
        return;
    for (guint i = 0; i < names->len; i++)
        g_free(names->pdata[i]);
    g_ptr_array_free(names, TRUE);
}

// Looks the widget up by the name it was hooked up with in buildDialog. Without a dialog, or with
// an unknown name, nothing happens.
static void setSensitive(const char *name, int on)
{
    GtkWidget *w = S.dialog ? lookup_widget(S.dialog, name) : NULL;
    if (w)
        gtk_widget_set_sensitive(w, on);
}

// Matches the buttons and menu items to the selection. Delete and the formats need any row, Save
// and Print need every selected row to be printable, and Open needs exactly one printable row. Two
// printable rows therefore leave Save on and Open off.
static void updateSensitivity(void)
{
    if (!S.dialog)
        return;
    Selected s = selection(0);
    int any = s.count > 0;
    static const char *const anyRows[] = {"btnDelete", "rbtnFormatAuto", "rbtnFormatBinary", "rbtnFormatASCII"};
    for (const char *n : anyRows)
        setSensitive(n, any);
    static const char *const printRows[] = {"btnSave",         "mnuSave",        "btnPrint",
                                            "mnuPrint",        "lblPrintCommand", "edtPrintCommand"};
    for (const char *n : printRows)
        setSensitive(n, any && s.printable);
    setSensitive("btnOpen", s.count == 1 && s.printable);
    setSensitive("mnuOpen", s.count == 1 && s.printable);
}

// ---- the list ----

static void appendFile(GtkListStore *store, const ServerFile *f)
{
    char date[64] = "";
    // The time is taken as an unsigned 32-bit number, so a value with the top bit set becomes a
    // date after 2038 and not one before 1970.
    time_t t = (time_t)(uint32_t)f->time;
    struct tm tm;
    if (localtime_r(&t, &tm)) {
        // asctime_r needs room for at least 26 bytes and ends its text with a newline, which is
        // cut off below. If either conversion fails, the date stays empty and the row is still
        // added.
        char buf[64];
        if (asctime_r(&tm, buf)) {
            size_t n = strcspn(buf, "\n");
            memcpy(date, buf, n);
            date[n] = 0;
        }
    }
    // Only the shown name is mended. COL_EXACT gets the untouched one, because requests to the
    // server must repeat its own bytes.
    gchar *name = GTKsafeText(f->name ? f->name : "", 1024);
    GdkPixbuf *icon = (GdkPixbuf *)g_object_get_data(G_OBJECT(S.dialog), iconNameFor(f->kind));
    GtkTreeIter it;
    gtk_list_store_append(store, &it);
    // The store copies the texts and takes its own reference to the icon, so name can be freed
    // here and the caller may free the whole file list after the loop. COL_TIME is hidden and
    // serves as the sort key of the Date column.
    gtk_list_store_set(store, &it, COL_KIND, (gint)f->kind, COL_ICON, icon, COL_NAME, name, COL_DATE, date, COL_SIZE,
                       (guint)f->size, COL_TIME, (guint)(uint32_t)f->time, COL_EXACT, f->name ? f->name : "", -1);
    g_free(name);
}

// Fills the list again; 0 when the listing fails: the dialog then closes from an idle (this
// may run inside a handler of its own widgets).
static int fillList(void)
{
    GtkListStore *store = GTK_LIST_STORE(gtk_tree_view_get_model(S.list));
    gtk_list_store_clear(store);
    PLIST files = NULL;
    int rc = S.serverMode ? CONNmngrGetServerFileList(&files) : CONNmngrGetProxyFileList(&files);
    // 1 is the only success. 128 is passed on to ShowMessage as a flag, and doDelete treats the
    // same value as a reason to stop.
    if (rc != 1) {
        freeServerFileList(files);
        ShowMessage(S.dialog, rc == 128, 1, UTILSgetLastErrorMsg());
        GTKdestroyLater(S.dialog);
        return 0;
    }
    for (PLIST n = files; n; n = n->next)
        if (n->data)
            appendFile(store, (const ServerFile *)n->data);
    freeServerFileList(files);
    // Putting the cursor on the first row also selects it, so the commands are usable right away.
    // An empty list has no first row and leaves nothing selected.
    GtkTreePath *first = gtk_tree_path_new_first();
    GtkTreeIter it;
    if (gtk_tree_model_get_iter(GTK_TREE_MODEL(store), &it, first))
        gtk_tree_view_set_cursor(S.list, first, NULL, FALSE);
    gtk_tree_path_free(first);
    gtk_widget_grab_focus(GTK_WIDGET(S.list));
    // Called directly because the selection's "changed" handler is not yet connected when the
    // dialog is filled for the first time.
    updateSensitivity();
    return 1;
}

// Automatic is the answer when neither of the other two buttons is active, and also when there is
// no dialog to read.
static int readFormat(void)
{
    if (!S.dialog)
        return SPOOL_FORMAT_AUTO;
    GtkWidget *b = lookup_widget(S.dialog, "rbtnFormatBinary");
    GtkWidget *a = lookup_widget(S.dialog, "rbtnFormatASCII");
    if (b && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(b)))
        return SPOOL_FORMAT_BINARY;
    if (a && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(a)))
        return SPOOL_FORMAT_ASCII;
    return SPOOL_FORMAT_AUTO;
}

// ---- the download host ----

static unsigned int hostTimerAdd(unsigned int ms, int (*fn)(void *), void *data)
{
    return tvmTimeoutAdd(ms, fn, data);
}

static int hostGetFiles(int spool, uint32_t count, const char *const *names, char **authData)
{
    uint8_t compression = 0;  // asked for none: the stream comes as stored
    return spool ? CONNmngrGetSpoolFiles(count, names, &compression, authData)
                 : CONNmngrGetProxyFiles(count, names, &compression, authData);
}

static void hostMessage(void *parent, const char *text)
{
    ShowMessage((GtkWidget *)parent, 0, 1, text);
}

// A copy in the program's own temporary folder (to open or print) is its own file: replaced
// without a question. A folder the user chose asks.
static int hostOverwrite(void *parent, const char *path)
{
    const char *own = CONFIGgetUserTempDir();
    if (own && SPOOLDLGisDirectlyInside(path, own))
        return 1;
    // A link there is never written through (the open refuses it and the refusal is told):
    // no question for it.
    struct stat st;
    // lstat looks at the link itself. stat would follow it and S_ISLNK could not be true.
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
        return 1;
    return GuiIsOverwrite((GtkWidget *)parent, path, 1);
}

// Called at every start of a transfer. The table is static, so the pointer handed over stays valid
// for the life of the program. Its entries are positional and must keep the order of the SpoolHost
// fields.
void SPOOLDLGinstallHost(void)
{
    static const SpoolHost h = {hostTimerAdd, tvmTimeoutRemove, hostGetFiles, CONNmngrMakeSpoolSocket,
                                hostMessage, hostOverwrite};
    SPOOLSetHost(&h);
}

// ---- progress ----

static void cancelTransfer(void);

// Whatever the response is, it cancels: the window has no other button.
static void onProgressResponse(GtkDialog *, gint, gpointer)
{
    cancelTransfer();
}

static gboolean onProgressDelete(GtkWidget *, GdkEvent *, gpointer)
{
    cancelTransfer();
    // TRUE stops GTK from destroying the window by itself. closeProgress does that, and while a
    // start is still waiting the window has to stay until startTransfer has the result.
    return TRUE;
}

static void setLabel(const char *name, const char *text)
{
    GtkWidget *l = S.progress ? lookup_widget(S.progress, name) : NULL;
    if (l)
        gtk_label_set_text(GTK_LABEL(l), text);
}

// The latest progress, shown once the download's tick gives the loop back (and at once at
// the end of each file): texts set inside one tick would never be drawn.
struct ProgressShown {
    // A copy, cut to 256 bytes, because the drawing may happen after the caller's text is gone.
    char name[257];
    uint32_t size, received;
    // Source id of the pending redraw, 0 when there is none.
    guint idle;
};
static ProgressShown P;

static void showProgress(void)
{
    if (!S.progress)
        return;
    // The cut at 256 bytes may fall inside a character, so the name is mended before a GTK label
    // gets it.
    gchar *shown = GTKsafeText(P.name, 256);
    setLabel("lbl_current_file", shown);
    g_free(shown);
    char text[128];
    // The translated format must take two unsigned numbers, received first and then the size.
    snprintf(text, sizeof text, MSGtrf(MESGspoolReceived_uu), (unsigned)P.received, (unsigned)P.size);
    setLabel("lbl_received", text);
    // 512 of 2048 bytes give 25, shown as "25%" and as a bar fraction of 0.25.
    int pct = SPOOLDLGpercent(P.received, P.size);
    snprintf(text, sizeof text, "%d%%", pct);
    setLabel("lbl_percent", text);
    GtkWidget *bar = lookup_widget(S.progress, "pbar_file");
    if (bar)
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar), pct / 100.0);
}

static gboolean showProgressLater(gpointer)
{
    // Returning FALSE removes this source, so its id is cleared first. A stale id would keep
    // onProgress from queueing the next redraw and make closeProgress remove a source that no
    // longer exists.
    P.idle = 0;
    showProgress();
    return FALSE;
}

// Called by the spool code for each step of a file. It stores the figures in P and leaves the
// drawing to a single idle, so many steps within one tick cost one redraw.
static void onProgress(const char *name, uint32_t size, uint32_t received, void *)
{
    if (!S.progress)
        return;
    snprintf(P.name, sizeof P.name, "%s", name ? name : "");
    P.size = size;
    P.received = received;
    // The end of a file is drawn at once, since the next file's first report would overwrite P
    // before an idle could run. An empty file (0 of 0) comes here too and shows 0%.
    if (received >= size) {
        if (P.idle)
            g_source_remove(P.idle);
        P.idle = 0;
        showProgress();
    } else if (!P.idle) {
        // This priority runs ahead of GTK's own resizing and redrawing, so the new texts are in
        // place when the window is next painted.
        P.idle = g_idle_add_full(G_PRIORITY_HIGH_IDLE, showProgressLater, NULL, NULL);
    }
}

// Builds and shows the modal progress window. The names given to GLADE_HOOKUP_OBJECT are what
// setLabel and showProgress look up, so a name changed here must change there as well.
static void openProgress(void)
{
    GtkWidget *d = gtk_dialog_new();
    S.progress = d;
    GLADE_HOOKUP_OBJECT(d, d, "dlg_spool_files_progress");
    gtk_widget_set_size_request(d, 310, 160);
    gtk_container_set_border_width(GTK_CONTAINER(d), 5);
    gtk_window_set_title(GTK_WINDOW(d), MSGtr("Receiving file(s) from server..."));
    gtk_window_set_resizable(GTK_WINDOW(d), FALSE);
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(d), TRUE);
    // In automatic mode there is no dialog and the main window is the owner.
    GtkWidget *owner = S.dialog ? S.dialog : S.parent;
    if (owner)
        gtk_window_set_transient_for(GTK_WINDOW(d), GTK_WINDOW(gtk_widget_get_toplevel(owner)));
    GtkWidget *vbox = GTK_DIALOG(d)->vbox;
    GLADE_HOOKUP_OBJECT(d, vbox, "dialog_vbox1");
    GtkWidget *info = gtk_vbox_new(TRUE, 5);
    GLADE_HOOKUP_OBJECT(d, info, "vbox_file_info");
    gtk_box_pack_start(GTK_BOX(vbox), info, TRUE, TRUE, 0);
    GtkWidget *tbl = gtk_table_new(2, 2, FALSE);
    GLADE_HOOKUP_OBJECT(d, tbl, "tbl_file_info");
    gtk_table_set_row_spacings(GTK_TABLE(tbl), 5);
    gtk_box_pack_start(GTK_BOX(info), tbl, TRUE, TRUE, 0);
    static const char *const cells[4][2] = {{"lbl_current_file_title", N_("Current File:")},
                                            {"lbl_current_file", ""},
                                            {"lbl_received_title", N_("Received:")},
                                            {"lbl_received", ""}};
    // The cells run row by row: i % 2 is the column and i / 2 the row, so i = 3 is column 1, row
    // 1. Only the value column expands.
    for (int i = 0; i < 4; i++) {
        GtkWidget *l = gtk_label_new(*cells[i][1] ? MSGtr(cells[i][1]) : "");
        gtk_misc_set_alignment(GTK_MISC(l), 0, 0.5);
        GLADE_HOOKUP_OBJECT(d, l, cells[i][0]);
        gtk_table_attach(GTK_TABLE(tbl), l, i % 2, i % 2 + 1, i / 2, i / 2 + 1,
                         (GtkAttachOptions)(GTK_FILL | (i % 2 ? GTK_EXPAND : 0)), GTK_FILL, 3, 0);
    }
    GtkWidget *pv = gtk_vbox_new(FALSE, 2);
    GLADE_HOOKUP_OBJECT(d, pv, "vbx_progress");
    gtk_box_pack_start(GTK_BOX(info), pv, TRUE, TRUE, 0);
    GtkWidget *bar = gtk_progress_bar_new();
    gtk_widget_set_size_request(bar, -1, 15);
    GLADE_HOOKUP_OBJECT(d, bar, "pbar_file");
    gtk_box_pack_start(GTK_BOX(pv), bar, FALSE, FALSE, 0);
    GtkWidget *pct = gtk_label_new("0%");
    GLADE_HOOKUP_OBJECT(d, pct, "lbl_percent");
    gtk_box_pack_start(GTK_BOX(pv), pct, FALSE, FALSE, 0);
    GLADE_HOOKUP_OBJECT(d, GTK_DIALOG(d)->action_area, "dialog_action_area1");
    GtkWidget *cancel = gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_CANCEL, GTK_RESPONSE_CANCEL);
    GLADE_HOOKUP_OBJECT(d, cancel, "btn_cancel");
    g_signal_connect(d, "response", G_CALLBACK(onProgressResponse), NULL);
    g_signal_connect(d, "delete-event", G_CALLBACK(onProgressDelete), NULL);
    gtk_widget_show_all(d);
}

static void closeProgress(void)
{
    // The pending redraw goes first, so that no idle is left behind for a window that is gone.
    if (P.idle)
        g_source_remove(P.idle);
    P.idle = 0;
    if (S.progress) {
        GtkWidget *p = S.progress;
        // Cleared before the destroy, so handlers that run during it find no progress window.
        // destroySelector keeps the same order.
        S.progress = NULL;
        gtk_widget_destroy(p);
    }
}

// The destroy leads to onSelectorGone, which frees the save names and turns CHOOSING into IDLE.
// Callers therefore set S.state before they come here.
static void destroySelector(void)
{
    if (S.selector) {
        GtkWidget *s = S.selector;
        S.selector = NULL;
        gtk_widget_destroy(s);
    }
}

// Ends the ownership of the transfer's texts. Each goes back to the allocator it came from:
// targetDir was made by g_strdup, command by strdup. Calling it twice is harmless because both
// pointers are cleared.
static void forgetTransfer(void)
{
    g_free(S.targetDir);
    S.targetDir = NULL;
    free(S.command);
    S.command = NULL;
}

// Has two paths. While startTransfer is still inside its requests, this only notes the wish and
// ends the wait; startTransfer then calls it again with starting at 0, and that second call does
// the full cleanup. Otherwise the running transfer is stopped here directly.
static void cancelTransfer(void)
{
    if (S.starting) {
        S.startCancelled = 1;
        GTKnetWaitCancel();  // ends the start's wait; the start then cancels, silently
        return;
    }
    SPOOLCancelTransfer();
    forgetTransfer();
    closeProgress();
    // Without a dialog there is nothing to return to, so the state goes back to NONE and a new
    // dialog may open.
    S.state = S.dialog ? SPOOLDLG_IDLE : SPOOLDLG_NONE;
    destroySelector();
    if (S.dialog)
        gtk_window_present(GTK_WINDOW(S.dialog));
}

// ---- completion ----

static void removeCopy(const TransferredFile *f)
{
    // Deletes only a file that lies directly in the transfer's own folder. It depends on
    // S.targetDir, so it must run before forgetTransfer.
    if (SPOOLDLGisDirectlyInside(f->path, S.targetDir))
        unlink(f->path);
}

// Limits that keep the message box readable: lines listed, and characters per name.
enum { NOT_WRITTEN_SHOWN = 10, NOT_WRITTEN_NAME_CHARS = 80 };

// Shows one message for all files with an error and returns how many there were, including those
// not listed. With 13 failures the message has 10 lines and "(3 more)"; with none there is no
// message.
int SPOOLDLGwarnNotWritten(GtkWidget *parent, const TransferredFile *files, int count)
{
    int failed = 0;
    GString *list = g_string_new(NULL);
    for (int i = 0; i < count; i++) {
        if (!files[i].error)
            continue;
        // Counting goes on past the limit, because the "more" line and the return value need the
        // full number.
        if (++failed > NOT_WRITTEN_SHOWN)
            continue;
        const char *name = files[i].name ? files[i].name : "";
        // The display name is valid UTF-8 whatever bytes the server sent, which the counting and
        // cutting by characters below require.
        gchar *shown = g_filename_display_name(name);
        const char *more = "";
        if (g_utf8_strlen(shown, -1) > NOT_WRITTEN_NAME_CHARS) {
            *g_utf8_offset_to_pointer(shown, NOT_WRITTEN_NAME_CHARS) = 0;
            more = "...";
        }
        g_string_append_printf(list, "%s%s: %s\n", shown, more, g_strerror(files[i].error));
        g_free(shown);
    }
    if (failed > NOT_WRITTEN_SHOWN)
        g_string_append_printf(list, "(%d more)\n", failed - NOT_WRITTEN_SHOWN);
    if (failed)
        ShowMessagef(parent, 0, 1, MSGtrf(MESGWarnFilesNotWritten_s), list->str);
    g_string_free(list, TRUE);
    return failed;
}

// Runs one command for all the received files together and then removes the copies, whether or not
// the command succeeded.
static void printFiles(const TransferredFile *files, int count, const char *command)
{
    GPtrArray *paths = g_ptr_array_new();
    // Only files directly inside the target folder are given to the command. The array borrows the
    // path pointers, so freeing it later leaves the texts alone.
    for (int i = 0; i < count; i++)
        if (SPOOLDLGisDirectlyInside(files[i].path, S.targetDir))
            g_ptr_array_add(paths, files[i].path);
    if (paths->len > 0) {
        char **argv = SPOOLDLGbuildPrintArgv(command, (const char *const *)paths->pdata, (int)paths->len);
        // At least one path is present here, so argv can be NULL only for a NULL command; -2 is
        // then the number shown in the message.
        int rc = argv ? UTILSrunCommand(argv) : -2;
        const char *line = argv ? UTILSgetCommandRunErrMsg() : "";
        SPOOLDLGfreeArgv(argv);
        if (rc != 0) {
            if (line && *line)
                ShowMessagef(S.parent, 0, 1, "%s", line);  // the program's own text, never a format
            else
                ShowMessagef(S.parent, 0, 1, MSGtrf(MESGErrPrintCommandFailed_d), rc);
        }
    }
    g_ptr_array_free(paths, TRUE);
    for (int i = 0; i < count; i++)
        removeCopy(&files[i]);
}

// Hands each file in turn to the local editor. Files outside the target folder are neither opened
// nor deleted.
static void openFiles(const TransferredFile *files, int count)
{
    for (int i = 0; i < count; i++) {
        if (!SPOOLDLGisDirectlyInside(files[i].path, S.targetDir))
            continue;
        int rc = RunLocalFileEditor(S.dialog ? S.dialog : S.parent, files[i].path);
        // Result 4 leaves the copy in place; after any other result it is deleted at once.
        if (rc != 4)
            removeCopy(&files[i]);
    }
}

// Called by the spool code when the transfer ends. The order matters: failures are reported first,
// then the files are opened or printed while S.targetDir and S.command still exist, and only then
// is the transfer forgotten and the list refreshed.
static void onComplete(const TransferredFile *files, int count, void *)
{
    // Borrowed from S, and valid until forgetTransfer below.
    const char *command = S.command;
    closeProgress();
    int state = S.state;
    // Without a command there is nothing to print with, so the files are simply left where they
    // were written.
    if (state == SPOOLDLG_PRINTING && !command)
        state = SPOOLDLG_SAVING;
    SPOOLDLGwarnNotWritten(S.dialog ? S.dialog : S.parent, files, count);
    if (state == SPOOLDLG_OPENING && count > 0)
        openFiles(files, count);
    else if (state == SPOOLDLG_PRINTING && count > 0)
        printFiles(files, count, command);
    forgetTransfer();
    // Set before the selector is destroyed, so onSelectorGone does not find CHOOSING and leaves
    // the state alone. The dialog may have been closed meanwhile, and then NONE makes room for a
    // new one.
    S.state = S.dialog ? SPOOLDLG_IDLE : SPOOLDLG_NONE;
    if (S.dialog)
        fillList();
    destroySelector();
}

// ---- starting a transfer ----

static int startTransfer(const char *const *names, int count, const char *dir, const char *targetName,
                         const char *command, int format, int newState)
{
    // Begins a transfer and returns 1 with S.state set to newState, or 0 after telling the user or
    // after a Cancel. dir and command are copied into S, so the caller may free its own texts.
    // targetName is given only when a single file is saved under a chosen name.
    SPOOLDLGinstallHost();
    int progress = XDESKSETget()->ShowPrintingProgress != 0;
    // Checked before forgetTransfer, which would otherwise free the folder and the command of the
    // transfer that is still running.
    if (SPOOLIsRunning()) {
        ShowMessage(S.parent, 0, 1, MESGErrUnknownError);
        return 0;
    }
    forgetTransfer();
    // Emptied so that a text found after a failed start comes from this start and not from an
    // earlier request.
    UTILSsetLastErrorMsg("");
    S.targetDir = g_strdup(dir);
    S.command = command ? strdup(command) : NULL;
    // The temporary directory is written through its checked descriptor, never by its path.
    int dirFd = dir == CONFIGgetUserTempDir() ? CONFIGgetUserTempDirFd() : -1;
    // The progress and its Cancel are there while the send request and the stream
    // connection are made: the GUI answers those waits, and Cancel ends them.
    if (progress && !S.progress)
        openProgress();
    if (S.progress)
        GTKnetWaitAnswers(S.progress, 0);
    // Set before the call because the GUI is answered during it, and a Cancel pressed then must
    // take the waiting path of cancelTransfer.
    S.starting = 1;
    S.startCancelled = 0;
    int started = SPOOLStartFilesTransferAt(dirFd, S.serverMode, names, (uint32_t)count, targetName, dir, format,
                                            progress ? onProgress : NULL, NULL, onComplete, NULL,
                                            S.dialog ? S.dialog : S.parent);
    S.starting = 0;
    // Tested before the result: a Cancel counts even if the start has succeeded meanwhile. With
    // starting back at 0, cancelTransfer now stops and clears everything, and no message appears.
    if (S.startCancelled) {
        S.startCancelled = 0;
        cancelTransfer();
        return 0;
    }
    // S.state was not touched yet, so after a failed start the dialog goes on in the state it had.
    if (!started) {
        closeProgress();
        forgetTransfer();
        const char *err = UTILSgetLastErrorMsg();
        ShowMessage(S.parent, 0, 1, err && *err ? err : MESGErrUnknownError);
        return 0;
    }
    S.state = newState;
    return 1;
}

// Returns the very pointer of CONFIGgetUserTempDir, not a copy. startTransfer compares it by
// address to choose the descriptor of the folder, and a duplicate with equal text would miss that.
// The result is an empty text, not NULL, when the folder cannot be made.
static const char *tempDir(void)
{
    const char *dir = CONFIGensureUserTempDirExists() ? CONFIGgetUserTempDir() : NULL;
    return dir ? dir : "";
}

// ---- commands ----

static void doOpen(void)
{
    if (S.state != SPOOLDLG_IDLE)
        return;
    // Only an empty selection is refused here. The limit to one printable row comes from the
    // sensitivity of btnOpen and mnuOpen.
    Selected s = selection(1);
    if (s.count > 0)
        startTransfer((const char *const *)s.names->pdata, (int)s.names->len, tempDir(), NULL, NULL, readFormat(),
                      SPOOLDLG_OPENING);
    freeNames(s.names);
}

// Frees the names and the block taken over from the pointer array in doSave. The count is reset
// too, so a second call does nothing.
static void clearSaveNames(void)
{
    for (int i = 0; i < S.saveCount; i++)
        g_free(S.saveNames[i]);
    g_free(S.saveNames);
    S.saveNames = NULL;
    S.saveCount = 0;
}

// Handles OK in either selector. With several names the chosen path is a folder and the files keep
// their names; with one name the path is split into a folder and a target name.
static void onSelectorOk(GtkWidget *selector, gpointer)
{
    // An answer counts only while a choice is pending, not while a transfer started from it is
    // under way.
    if (S.state != SPOOLDLG_CHOOSING || S.saveCount == 0)
        return;
    const gchar *chosen = gtk_file_selection_get_filename(GTK_FILE_SELECTION(selector));
    if (!chosen || !*chosen)
        return;
    if (S.saveCount > 1) {
        gtk_widget_hide(selector);
        if (!startTransfer((const char *const *)S.saveNames, S.saveCount, chosen, NULL, NULL, S.saveFormat,
                           SPOOLDLG_SAVING))
            gtk_widget_show(selector);
        return;
    }
    // These two texts are released with free, the GLib ones below with g_free.
    char *dir = UTILSdirFromPath(chosen);
    char *file = UTILSfileFromPath(chosen);
    if (!dir || !file || !*file) {
        free(dir);
        free(file);
        return;
    }
    // The proposal left as it was keeps the server's own bytes, though it was shown mended.
    gchar *base = g_path_get_basename(S.saveNames[0]);
    gchar *proposed = g_filename_display_name(base);
    // If showing the name changed it and the user left that shown form as it was, the original
    // bytes are used. Any edit, or a name that needed no mending, uses the text from the selector.
    const char *target = strcmp(base, proposed) && !strcmp(file, proposed) ? base : file;
    gchar *path = g_build_filename(dir, target, NULL);
    struct stat st;
    // Asks only if something other than a folder already has that path. A refusal returns with the
    // selector still open, so another name can be chosen.
    int refused = stat(path, &st) == 0 && !S_ISDIR(st.st_mode) && !GuiIsOverwrite(selector, chosen, 1);
    g_free(path);
    if (refused) {
        g_free(proposed);
        g_free(base);
        free(dir);
        free(file);
        return;
    }
    gtk_widget_hide(selector);
    if (!startTransfer((const char *const *)S.saveNames, 1, dir, target, NULL, S.saveFormat, SPOOLDLG_SAVING))
        gtk_widget_show(selector);
    g_free(proposed);
    g_free(base);
    free(dir);
    free(file);
}

static void onSelectorGone(GtkWidget *, gpointer)
{
    // Reached both when the user dismisses the selector and when destroySelector removes it. Only
    // in the first case can the state still be CHOOSING, and it then returns to IDLE; a running or
    // finished transfer keeps its own state.
    S.selector = NULL;
    clearSaveNames();
    if (S.state == SPOOLDLG_CHOOSING) {
        S.state = SPOOLDLG_IDLE;
        if (S.dialog)
            gtk_window_present(GTK_WINDOW(S.dialog));
    }
}

static void doSave(void)
{
    if (S.state != SPOOLDLG_IDLE)
        return;
    Selected s = selection(1);
    // A double click on a row gets here without passing the button, so the sensitivity alone does
    // not keep out rows that are not printable.
    if (s.count == 0 || !s.printable) {
        freeNames(s.names);
        return;
    }
    clearSaveNames();
    // Read before the array is freed. FALSE below then moves the block of names to S, and
    // clearSaveNames releases it.
    S.saveCount = (int)s.names->len;
    S.saveNames = (char **)g_ptr_array_free(s.names, FALSE);
    S.saveFormat = readFormat();
    S.state = SPOOLDLG_CHOOSING;
    const char *ver = CONFIGgetUserTVMVerDir();
    if (S.saveCount == 1) {
        // the proposal is the name's last element, so a hostile name proposes nothing outside
        gchar *base = g_path_get_basename(S.saveNames[0]);
        gchar *proposal = g_build_filename(ver ? ver : "", base, NULL);
        S.selector = GTKcreateFileSelection(S.parent, N_("Save File As"), G_CALLBACK(onSelectorOk), NULL,
                                            G_CALLBACK(onSelectorGone), proposal);
        g_free(proposal);
        g_free(base);
    } else {
        // The closing slash makes the proposal a folder and not a file name.
        gchar *proposal = g_strconcat(ver ? ver : "", "/", NULL);
        S.selector = create_directory_selection(S.parent, N_("Save Files To Directory"), G_CALLBACK(onSelectorOk), NULL,
                                                G_CALLBACK(onSelectorGone), proposal);
        g_free(proposal);
    }
}

// Prints the selected files with the typed command. A typed command is also stored as the new
// default; an empty entry uses the built-in one and stores nothing.
static void doPrint(void)
{
    if (S.state != SPOOLDLG_IDLE)
        return;
    Selected s = selection(1);
    if (s.count == 0 || !s.printable) {
        freeNames(s.names);
        return;
    }
    GtkWidget *e = lookup_widget(S.dialog, "edtPrintCommand");
    const char *typed = e ? gtk_entry_get_text(GTK_ENTRY(e)) : "";
    char *command;
    if (typed && *typed) {
        // A copy is needed because the entry owns its text and may change it while the start lets
        // the GUI run.
        command = strdup(typed);
        GUIsaveDefaultPrintCommand(typed);
    } else {
        command = strdup(kDefaultPrint);
    }
    startTransfer((const char *const *)s.names->pdata, (int)s.names->len, tempDir(), NULL, command, readFormat(),
                  SPOOLDLG_PRINTING);
    free(command);
    freeNames(s.names);
}

static void doDelete(void)
{
    if (S.state != SPOOLDLG_IDLE)
        return;
    Selected s = selection(1);
    // One question covers the whole selection, however many files it has.
    if (s.count > 0 && GuiIsDeleteFile(S.dialog, 1, 1)) {
        int lost = 0;
        // A failed file gets its own message and the loop goes on to the next, except after result
        // 128, which ends it.
        for (guint i = 0; i < s.names->len && !lost; i++) {
            const char *name = (const char *)s.names->pdata[i];
            int rc = S.serverMode ? CONNmngrDeleteServerFile(name) : CONNmngrDeleteProxyFile(name);
            if (rc != 1)
                ShowMessage(S.dialog, rc == 128, 1, UTILSgetLastErrorMsg());
            lost = rc == 128;  // told once: the other files and the listing would fail alike
        }
        // After 128 the dialog closes. Otherwise the list is fetched again even if some deletions
        // failed, so it shows what is really left.
        if (lost)
            GTKdestroyLater(S.dialog);
        else if (S.dialog)
            fillList();
    }
    freeNames(s.names);
}

// A transfer under way keeps its state until it completes (the destroy handler).
static void doClose(void)
{
    if (S.dialog)
        GTKdestroyLater(S.dialog);  // from its own button's or key's handler
    else if (S.state == SPOOLDLG_IDLE || S.state == SPOOLDLG_CHOOSING)
        S.state = SPOOLDLG_NONE;
}

// ---- the window ----

static void onButton(GtkWidget *, gpointer code)
{
    // The codes are shared: 0 to 3 are the positions in buttons[] and the last argument of
    // menuItem, and 4 is Close. Reordering one place without the others would run the wrong
    // command.
    switch (GPOINTER_TO_INT(code)) {
    case 0: doOpen(); break;
    case 1: doSave(); break;
    case 2: doPrint(); break;
    case 3: doDelete(); break;
    case 4: doClose(); break;
    }
}

static void onSelectionChanged(GtkTreeSelection *, gpointer)
{
    updateSensitivity();
}

static gboolean onListButton(GtkWidget *view, GdkEventButton *ev, gpointer menu)
{
    // A double click saves, but only on a row; on the empty area below the rows the event goes on
    // to GTK.
    if (ev->type == GDK_2BUTTON_PRESS && ev->button == 1) {
        GtkTreePath *path = NULL;
        if (gtk_tree_view_get_path_at_pos(GTK_TREE_VIEW(view), (gint)ev->x, (gint)ev->y, &path, NULL, NULL, NULL)) {
            gtk_tree_path_free(path);
            doSave();
            return TRUE;
        }
        return FALSE;
    }
    if (ev->type == GDK_BUTTON_PRESS && ev->button == 3) {
        GtkTreePath *path = NULL;
        if (!gtk_tree_view_get_path_at_pos(GTK_TREE_VIEW(view), (gint)ev->x, (gint)ev->y, &path, NULL, NULL, NULL))
            return FALSE;
        // Selects the clicked row and drops any other selection, so the menu acts on the row under
        // the pointer alone.
        gtk_tree_view_set_cursor(GTK_TREE_VIEW(view), path, NULL, FALSE);
        gtk_tree_path_free(path);
        gtk_widget_grab_focus(view);
        gtk_menu_popup(GTK_MENU(menu), NULL, NULL, NULL, NULL, ev->button, ev->time);
        return TRUE;
    }
    return FALSE;
}

static gboolean onListKey(GtkWidget *view, GdkEventKey *ev, gpointer menu)
{
    return GTKkeyContextMenuTreeView(GTK_TREE_VIEW(view), GTK_MENU(menu), ev) ? TRUE : FALSE;
}

static gboolean onDialogKey(GtkWidget *, GdkEventKey *ev, gpointer)
{
    if (ev->keyval == GDK_Escape) {
        doClose();
        return TRUE;
    }
    if (ev->keyval == GDK_F1) {
        // The window's child stands in as the widget that asks for help, and the topic depends on
        // the mode.
        on_Help(gtk_bin_get_child(GTK_BIN(S.dialog)), (gpointer)(S.serverMode ? "Server_Files_dialog" : "Proxy_Files_dialog"));
        return TRUE;
    }
    return FALSE;
}

// Detaches S from the dying dialog. A transfer under way keeps its state and finishes without a
// dialog; onComplete or cancelTransfer then sets NONE.
static void onDialogDestroy(GtkWidget *w, gpointer)
{
    GtkWidget *parent = S.parent;
    S.dialog = NULL;
    S.list = NULL;
    if (S.state == SPOOLDLG_IDLE || S.state == SPOOLDLG_CHOOSING)
        S.state = SPOOLDLG_NONE;
    // While a transfer runs, a hidden selector is left for onComplete or cancelTransfer to
    // destroy.
    if (S.state == SPOOLDLG_NONE)
        destroySelector();
    // The signal is looked up first because not every parent type has it, and emitting an unknown
    // signal makes GLib complain.
    if (parent && G_IS_OBJECT(parent) && g_signal_lookup("notify_dlg_destroyed", G_OBJECT_TYPE(parent)))
        g_signal_emit_by_name(parent, "notify_dlg_destroyed", w, 0);
}

// Adds one item with a stock image to the menu. Its code goes to onButton, so the item does the
// same as the button with that code.
static GtkWidget *menuItem(GtkWidget *menu, GtkWidget *top, const char *label, const char *stock, const char *name,
                           const char *imgName, int code)
{
    GtkWidget *item = gtk_image_menu_item_new_with_mnemonic(MSGtr(label));
    GtkWidget *img = gtk_image_new_from_stock(stock, GTK_ICON_SIZE_MENU);
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), img);
    gtk_container_add(GTK_CONTAINER(menu), item);
    GLADE_HOOKUP_OBJECT(top, item, name);
    GLADE_HOOKUP_OBJECT(top, img, imgName);
    g_signal_connect(item, "activate", G_CALLBACK(onButton), GINT_TO_POINTER(code));
    return item;
}

static GtkWidget *stockButton(GtkWidget *top, const char *label, const char *stock, const char *name,
                              const char *suffix)
{
    return GTKimageButton(top, label, stock, suffix, name);
}

// Builds the window without showing it and sets S.list on the way. S.parent and S.serverMode must
// be set before, as the owner, the title and the help topic come from them.
static GtkWidget *buildDialog(void)
{
    GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GLADE_HOOKUP_OBJECT(w, w, "SpoolFilesDlg");
    gtk_window_set_modal(GTK_WINDOW(w), TRUE);
    if (S.parent)
        gtk_window_set_transient_for(GTK_WINDOW(w), GTK_WINDOW(gtk_widget_get_toplevel(S.parent)));
    gtk_window_set_destroy_with_parent(GTK_WINDOW(w), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_default_size(GTK_WINDOW(w), 500, -1);
    GdkGeometry g;
    memset(&g, 0, sizeof g);
    g.max_width = 800;
    g.max_height = 400;
    gtk_window_set_geometry_hints(GTK_WINDOW(w), NULL, &g, GDK_HINT_MAX_SIZE);
    gtk_window_set_icon(GTK_WINDOW(w), GTKprogramIcon());
    // The proxy text is released with free, the two GLib texts with g_free.
    char *proxy = LAUNCHERgetProxyString();
    gchar *safeProxy = GTKsafeText(proxy ? proxy : "", 256);
    gchar *title = g_strdup_printf("%s - %s", MSGtr(S.serverMode ? MESGdlgServerFiles : MESGdlgProxyFiles), safeProxy);
    gtk_window_set_title(GTK_WINDOW(w), title);
    g_free(title);
    g_free(safeProxy);
    free(proxy);

    GtkWidget *vbox = gtk_vbox_new(FALSE, 7);
    gtk_container_set_border_width(GTK_CONTAINER(vbox), 7);
    gtk_container_add(GTK_CONTAINER(w), vbox);
    GLADE_HOOKUP_OBJECT(w, vbox, "vboxDlg");
    GtkWidget *frm = gtk_frame_new(NULL);
    GLADE_HOOKUP_OBJECT(w, frm, "frmFiles");
    gtk_box_pack_start(GTK_BOX(vbox), frm, TRUE, TRUE, 0);
    GtkWidget *lblFiles = gtk_label_new_with_mnemonic(MSGtr("_Files"));
    GLADE_HOOKUP_OBJECT(w, lblFiles, "lblFiles");
    gtk_frame_set_label_widget(GTK_FRAME(frm), lblFiles);
    GtkWidget *vbxFiles = gtk_vbox_new(FALSE, 7);
    gtk_container_set_border_width(GTK_CONTAINER(vbxFiles), 7);
    GLADE_HOOKUP_OBJECT(w, vbxFiles, "vbxFiles");
    gtk_container_add(GTK_CONTAINER(frm), vbxFiles);
    GtkWidget *top = gtk_hbox_new(FALSE, 7);
    GLADE_HOOKUP_OBJECT(w, top, "hbxTop");
    gtk_box_pack_start(GTK_BOX(vbxFiles), top, TRUE, TRUE, 0);
    GtkWidget *cmd = gtk_hbox_new(FALSE, 7);
    GLADE_HOOKUP_OBJECT(w, cmd, "hbxCommand");
    gtk_box_pack_start(GTK_BOX(vbxFiles), cmd, FALSE, FALSE, 0);

    GtkWidget *scr = gtk_scrolled_window_new(NULL, NULL);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scr), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scr), GTK_SHADOW_IN);
    GLADE_HOOKUP_OBJECT(w, scr, "scrList");
    gtk_box_pack_start(GTK_BOX(top), scr, TRUE, TRUE, 0);
    // The types must follow the order of the COL_ values, because appendFile stores by those
    // numbers.
    GtkListStore *store = gtk_list_store_new(N_COLS, G_TYPE_INT, GDK_TYPE_PIXBUF, G_TYPE_STRING, G_TYPE_STRING,
                                             G_TYPE_UINT, G_TYPE_UINT, G_TYPE_STRING);
    GtkWidget *view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
    // The view holds its own reference, so the store lives exactly as long as the view needs it.
    g_object_unref(store);
    GLADE_HOOKUP_OBJECT(w, view, "lstFiles");
    gtk_label_set_mnemonic_widget(GTK_LABEL(lblFiles), view);
    gtk_container_add(GTK_CONTAINER(scr), view);
    gtk_tree_view_set_enable_search(GTK_TREE_VIEW(view), FALSE);
    gtk_tree_selection_set_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(view)), GTK_SELECTION_MULTIPLE);
    GtkTreeViewColumn *c = gtk_tree_view_column_new();
    gtk_tree_view_column_set_title(c, "File Name");
    GtkCellRenderer *pr = gtk_cell_renderer_pixbuf_new();
    gtk_tree_view_column_pack_start(c, pr, FALSE);
    gtk_tree_view_column_add_attribute(c, pr, "pixbuf", COL_ICON);
    GtkCellRenderer *tr = gtk_cell_renderer_text_new();
    gtk_tree_view_column_pack_start(c, tr, TRUE);
    gtk_tree_view_column_add_attribute(c, tr, "text", COL_NAME);
    gtk_tree_view_column_set_sort_column_id(c, COL_NAME);
    gtk_tree_view_column_set_resizable(c, TRUE);
    gtk_tree_view_append_column(GTK_TREE_VIEW(view), c);
    c = gtk_tree_view_column_new_with_attributes("Date", gtk_cell_renderer_text_new(), "text", COL_DATE, NULL);
    // Sorted by the hidden number. The shown text begins with the name of the weekday and would
    // sort by that.
    gtk_tree_view_column_set_sort_column_id(c, COL_TIME);
    gtk_tree_view_column_set_resizable(c, TRUE);
    gtk_tree_view_append_column(GTK_TREE_VIEW(view), c);
    c = gtk_tree_view_column_new_with_attributes("Size (bytes)", gtk_cell_renderer_text_new(), "text", COL_SIZE, NULL);
    gtk_tree_view_column_set_sort_column_id(c, COL_SIZE);
    gtk_tree_view_column_set_resizable(c, TRUE);
    gtk_tree_view_append_column(GTK_TREE_VIEW(view), c);
    S.list = GTK_TREE_VIEW(view);

    GtkWidget *right = gtk_vbox_new(FALSE, 14);
    GLADE_HOOKUP_OBJECT(w, right, "vbxRight");
    gtk_box_pack_start(GTK_BOX(top), right, FALSE, FALSE, 0);
    GtkWidget *btns = gtk_vbutton_box_new();
    gtk_box_set_spacing(GTK_BOX(btns), 2);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(btns), GTK_BUTTONBOX_START);
    GLADE_HOOKUP_OBJECT(w, btns, "vbxButton");
    gtk_box_pack_start(GTK_BOX(right), btns, FALSE, FALSE, 0);
    static const struct {
        const char *name, *label;
    } buttons[] = {{"btnOpen", N_("_Open")}, {"btnSave", N_("_Save...")}, {"btnPrint", N_("_Print")}, {"btnDelete", N_("_Delete")}};
    for (int i = 0; i < 4; i++) {
        GtkWidget *b = gtk_button_new_with_mnemonic(MSGtr(buttons[i].label));
        GLADE_HOOKUP_OBJECT(w, b, buttons[i].name);
        gtk_container_add(GTK_CONTAINER(btns), b);
        // The index i is the code that onButton expects, so the order of buttons[] is fixed by its
        // switch.
        g_signal_connect(b, "clicked", G_CALLBACK(onButton), GINT_TO_POINTER(i));
        if (i == 1) {
            // Save becomes the window's default button. GTK requires the flag before the button
            // can be made the default.
            GTK_WIDGET_SET_FLAGS(b, GTK_CAN_DEFAULT);
            gtk_window_set_default(GTK_WINDOW(w), b);
        }
    }
    GtkWidget *frmFormat = gtk_frame_new(NULL);
    GLADE_HOOKUP_OBJECT(w, frmFormat, "frmFormat");
    GtkWidget *lblFormat = gtk_label_new(MSGtr("Format"));
    GLADE_HOOKUP_OBJECT(w, lblFormat, "lblFormat");
    gtk_frame_set_label_widget(GTK_FRAME(frmFormat), lblFormat);
    gtk_box_pack_end(GTK_BOX(right), frmFormat, FALSE, FALSE, 0);
    GtkWidget *vbxFormat = gtk_vbox_new(FALSE, 0);
    gtk_container_set_border_width(GTK_CONTAINER(vbxFormat), 7);
    GLADE_HOOKUP_OBJECT(w, vbxFormat, "vbxFormat");
    gtk_container_add(GTK_CONTAINER(frmFormat), vbxFormat);
    // The first radio button is made without a group and is active from the start, so automatic is
    // the initial format. Each later button joins the group read back from the one before.
    GSList *group = NULL;
    static const struct {
        const char *name, *label;
    } radios[] = {{"rbtnFormatAuto", N_("A_uto")}, {"rbtnFormatBinary", N_("_Binary")}, {"rbtnFormatASCII", N_("_ASCII")}};
    for (int i = 0; i < 3; i++) {
        GtkWidget *r = gtk_radio_button_new_with_mnemonic(group, MSGtr(radios[i].label));
        group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(r));
        GLADE_HOOKUP_OBJECT(w, r, radios[i].name);
        gtk_box_pack_start(GTK_BOX(vbxFormat), r, FALSE, FALSE, 0);
    }

    GtkWidget *lblCmd = gtk_label_new_with_mnemonic(MSGtr("P_rint Command: "));
    GLADE_HOOKUP_OBJECT(w, lblCmd, "lblPrintCommand");
    gtk_box_pack_start(GTK_BOX(cmd), lblCmd, FALSE, FALSE, 0);
    GtkWidget *edt = gtk_entry_new();
    GLADE_HOOKUP_OBJECT(w, edt, "edtPrintCommand");
    gtk_label_set_mnemonic_widget(GTK_LABEL(lblCmd), edt);
    gtk_box_pack_start(GTK_BOX(cmd), edt, TRUE, TRUE, 0);
    const char *stored = GUIgetDefaultPrintCommand();
    gtk_entry_set_text(GTK_ENTRY(edt), stored && *stored ? stored : kDefaultPrint);

    GtkWidget *hbxButton = gtk_hbutton_box_new();
    gtk_button_box_set_layout(GTK_BUTTON_BOX(hbxButton), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(hbxButton), 5);
    GLADE_HOOKUP_OBJECT(w, hbxButton, "hbxButton");
    gtk_box_pack_start(GTK_BOX(vbox), hbxButton, FALSE, FALSE, 0);
    GtkWidget *close = stockButton(w, N_("_Close"), GTK_STOCK_CLOSE, "btnClose", "Close");
    gtk_container_add(GTK_CONTAINER(hbxButton), close);
    g_signal_connect(close, "clicked", G_CALLBACK(onButton), GINT_TO_POINTER(4));
    GtkWidget *help = stockButton(w, N_("_Help"), GTK_STOCK_HELP, "btnHelp", "Help");
    gtk_container_add(GTK_CONTAINER(hbxButton), help);
    g_signal_connect(help, "clicked", G_CALLBACK(on_Help),
                     (gpointer)(S.serverMode ? "Server_Files_dialog" : "Proxy_Files_dialog"));

    GtkWidget *menu = gtk_menu_new();
    GLADE_HOOKUP_OBJECT(w, menu, "menuSpoolFiles");
    menuItem(menu, w, N_("_Open"), GTK_STOCK_OPEN, "mnuOpen", "imgMnuOpen", 0);
    menuItem(menu, w, N_("_Save..."), GTK_STOCK_SAVE, "mnuSave", "imgMnuSave", 1);
    menuItem(menu, w, N_("_Print"), GTK_STOCK_PRINT, "mnuPrint", "imgMnuPrint", 2);
    menuItem(menu, w, N_("_Delete"), GTK_STOCK_DELETE, "mnuDelete", "imgMnuDelete", 3);
    gtk_widget_show_all(menu);
    g_signal_connect(view, "button-press-event", G_CALLBACK(onListButton), menu);
    g_signal_connect(view, "key-press-event", G_CALLBACK(onListKey), menu);
    // A popup menu is not a child of the window, so it is destroyed explicitly along with it.
    g_signal_connect_swapped(w, "destroy", G_CALLBACK(gtk_widget_destroy), menu);
    return w;
}

// Opens the dialog, or returns NULL if one is open, a transfer is running or the listing fails.
// The steps depend on each other: S.dialog and the icons must be there before fillList, which
// reads both.
static GtkWidget *runDialog(GtkWidget *parent, int serverMode)
{
    if (S.state != SPOOLDLG_NONE)
        return NULL;
    S.parent = parent;
    S.serverMode = serverMode;
    GtkWidget *w = buildDialog();
    S.dialog = w;
    attachIcons(w);
    // Connected before the list is filled, so the destroy after a failed listing also clears
    // S.dialog and S.list.
    g_signal_connect(w, "destroy", G_CALLBACK(onDialogDestroy), NULL);
    if (!fillList()) {
        gtk_widget_destroy(w);  // never shown, and no handler of its own runs
        return NULL;
    }
    // Connected after the first fill; until then fillList updates the buttons itself.
    g_signal_connect(gtk_tree_view_get_selection(S.list), "changed", G_CALLBACK(onSelectionChanged), NULL);
    g_signal_connect(w, "key-press-event", G_CALLBACK(onDialogKey), NULL);
    // gtk_false lets the default action go on, so the window manager's close button destroys the
    // window and onDialogDestroy cleans up.
    g_signal_connect(w, "delete-event", G_CALLBACK(gtk_false), NULL);
    gtk_widget_show_all(w);
    GTKwindowMoveToCenter(w);
    gtk_window_present(GTK_WINDOW(w));
    GtkWidget *save = lookup_widget(w, "btnSave");
    // With an empty list, or a first row that is not printable, Save is insensitive and Close gets
    // the focus.
    if (save && GTK_WIDGET_IS_SENSITIVE(save))
        gtk_widget_grab_focus(save);
    else
        gtk_widget_grab_focus(lookup_widget(w, "btnClose"));
    // Set last, so the commands do nothing until the dialog is complete.
    S.state = SPOOLDLG_IDLE;
    return w;
}

GtkWidget *RunServerFilesDialog(GtkWidget *parent)
{
    return runDialog(parent, 1);
}

GtkWidget *RunProxyFilesDialog(GtkWidget *parent)
{
    return runDialog(parent, 0);
}

// ---- automatic mode ----

static void refreshKeepingSelection(void)
{
    // Copies of the names are taken first, because fillList empties the store.
    Selected s = selection(1);
    if (!fillList()) {
        freeNames(s.names);
        return;
    }
    GtkTreeModel *model = gtk_tree_view_get_model(S.list);
    GtkTreeSelection *sel = gtk_tree_view_get_selection(S.list);
    // fillList has selected the first row, which may not have been selected before.
    gtk_tree_selection_unselect_all(sel);
    GtkTreeIter it;
    // Matches by the exact name. Files that have gone drop out of the selection, new ones stay
    // unselected, and rows with equal names are selected together.
    for (gboolean ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
        gchar *name = NULL;
        gtk_tree_model_get(model, &it, COL_EXACT, &name, -1);
        for (guint i = 0; name && i < s.names->len; i++)
            if (!strcmp(name, (const char *)s.names->pdata[i])) {
                gtk_tree_selection_select_iter(sel, &it);
                break;
            }
        g_free(name);
    }
    freeNames(s.names);
}

// Prints the waiting server files without a dialog. If none of them is of a printable kind the
// dialog opens instead, and an empty list does nothing.
static void printAutomatically(GtkWidget *window)
{
    S.parent = window;
    S.serverMode = 1;
    PLIST files = NULL;
    int rc = CONNmngrGetServerFileList(&files);
    if (rc != 1) {
        freeServerFileList(files);
        ShowMessage(window, rc == 128, 1, UTILSgetLastErrorMsg());
        return;
    }
    const char *stored = GUIgetDefaultPrintCommand();
    GPtrArray *names = g_ptr_array_new();
    int printable = 0;
    for (PLIST n = files; n; n = n->next) {
        const ServerFile *f = (const ServerFile *)n->data;
        if (!f || !f->name)
            continue;
        // Borrowed from the file list, so the list is freed only after the transfer has been
        // started, and the array without its texts.
        g_ptr_array_add(names, f->name);
        if (f->kind == 'l' || f->kind == 'p' || f->kind == 't')
            printable++;
    }
    // One file of kind 'l', 'p' or 't' is enough to start, and all the collected names are then
    // sent. Kinds 'p' and 'b' together give printable = 1 and two names.
    if (printable > 0)
        startTransfer((const char *const *)names->pdata, (int)names->len, tempDir(), NULL,
                      stored && *stored ? stored : kDefaultPrint, SPOOL_FORMAT_AUTO, SPOOLDLG_PRINTING);
    else if (names->len > 0)
        RunServerFilesDialog(window);
    g_ptr_array_free(names, TRUE);
    freeServerFileList(files);
}

// Reacts to new files as configured: 1 opens the server dialog or refreshes it, 2 prints, and
// other values do neither. A dialog that is open is brought to the front in each case.
void notify_server_files_available(GtkWidget *mainWindow)
{
    switch (XDESKSETget()->PromptWhenDone) {
    case 1:
        // A refresh happens only in an idle server dialog. During a choice or a transfer the list
        // is left alone, as it is in a proxy dialog, which shows other files.
        if (S.state == SPOOLDLG_NONE)
            RunServerFilesDialog(mainWindow);
        else if (S.state == SPOOLDLG_IDLE && S.serverMode && S.dialog)
            refreshKeepingSelection();
        break;
    case 2:
        // Nothing is printed while a dialog is open or a transfer is running, since both use the
        // same S.
        if (S.state == SPOOLDLG_NONE)
            printAutomatically(mainWindow);
        break;
    default:
        break;
    }
    if (S.dialog)
        gtk_window_present(GTK_WINDOW(S.dialog));
}
