// The suspended, active and sharable session lists, and the suspend-description dialog.
// GTK main thread only.
#include "dialogs/sessionlists.h"
#include "dialogs/gui.h"

#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>

#include "dix/enginemsg.h"
#include "engine/engine_queue.h"
#include "session/messages.h"
#include "session/settings.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/utils.h"
#include "src/query.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// These values index kKinds, so its entries must stay in this order.
enum { LIST_SUSPENDED = 0, LIST_ACTIVE = 1, LIST_SHARABLE = 2 };
// The values from 0 up are also dialog response ids. RESULT_NONE means that no list was opened:
// another one is up, the request failed, or the list was empty and its kind has a warning for
// that.
enum { RESULT_CHOSEN = 0, RESULT_NEW = 1, RESULT_CLOSED = 3, RESULT_NONE = -1 };
// Peer texts in a cell are cut here, on a character boundary.
enum { CELL_MAX = 1023, DESCRIPTION_MAX = 128, DESC_LABEL_MAX = 1023 };

// What differs between the three lists, so that building, filling and refreshing can share one
// path.
struct ListKind {
    const char *title;
    int width, height;
    const char *frame;
    // Returns 1 on success; another value is an error code for ShowLastError. The caller hands the
    // resulting list to freeList after copying its rows into the store.
    int (*request)(PLIST *list);
    void (*freeList)(PLIST list);
    const char *emptyWarning;  // NULL: the list opens even when empty
    // Handed to on_Help as the handler data of the Help button.
    const char *help;
    int helpOnF1;
    // Titles of the text columns, ending at the first NULL. Entry i shows store column i + 1,
    // because column 0 holds the icon.
    const char *columns[5];
    int widths[5];
};

// Only the active list has no empty warning: it opens without rows, and its New button is still of
// use there.
static const ListKind kKinds[3] = {
    {MESGdlgSuspendedSessions, 780, 280, N_("_Sessions"), CONNmngrGetSuspendedSessionsList, freeSuspendedProxyList,
     MESGWarnSesNoSuspSessions, "suspendedsessiondb", 1,
     {"Display ID", "Xdeskset File", "Suspended on", "Suspended From", "Description"},
     {120, 130, 140, 80, 80}},
    {MESGdlgActiveSessions, 720, 280, N_("S_essions"), CONNmngrGetLocalSessionsList, freeLocalProxyList, NULL,
     "activesessionsdb", 1, {"Display ID", "Xdeskset File", NULL, NULL, NULL}, {150, 200, 0, 0, 0}},
    {MESGdlgSharableSessions, 720, 280, N_("_Sessions"), CONNmngrGetSharableSessionsList, freeShareableProxyList,
     MESGWarnSesNoShareSessions, "sharablesessionsdb", 0, {"Display ID", "Owner", "Participants", "Permission", NULL},
     {150, 150, 100, 100, 0}},
};

// State of one open list. It lives on the stack of runList, and the signal handlers receive its
// address as their data.
struct ListRun {
    int kind;
    GtkWidget *dialog;
    GtkTreeView *view;
    // Borrowed: after buildDialog the view holds the lasting reference.
    GtkListStore *store;
    // Built for the suspended list only and NULL in the others, which also do not connect the
    // handlers that pop it up.
    GtkWidget *menu;
    // Exact id of the chosen session, from strdup; runList copies it for the caller and frees this
    // one. The same goes for xdeskset.
    char *session;
    char *xdeskset;
};

// Non-NULL while a list is open, which makes runList refuse a second one.
static ListRun *s_run;

// ---- icons ----

static GdkPixbuf *solidIcon(guint32 rgba)
{
    // The fill colour is read as RRGGBBAA, so 0x2e9c3fff is red 2e, green 9c, blue 3f and fully
    // opaque.
    GdkPixbuf *p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
    if (p)
        gdk_pixbuf_fill(p, rgba);
    return p;
}

// Attaches the icons to the widget by name. The widget owns them and drops them when it goes or
// when a name is set again, so calling this twice leaks nothing.
void SESSLISTinitIcons(GtkWidget *widget)
{
    static const struct {
        const char *name;
        guint32 rgba;
    } kIcons[] = {
        {"iconResume", 0x2e9c3fff},     {"iconUnresumable", 0x9c2e2eff}, {"iconActive", 0x2e5f9cff},
        {"iconParticipate", 0x2e9c8eff}, {"iconViewOnly", 0x8e8e8eff},
    };
    for (const auto &i : kIcons) {
        GdkPixbuf *p = solidIcon(i.rgba);
        if (p)
            g_object_set_data_full(G_OBJECT(widget), i.name, p, g_object_unref);
    }
}

// The pixbuf is borrowed from the owner and must not be unreferenced here. The result is NULL
// without an owner or when no icon was stored under that name, and the cell then stays blank.
static GdkPixbuf *icon(GtkWidget *owner, const char *name)
{
    return owner ? (GdkPixbuf *)g_object_get_data(G_OBJECT(owner), name) : NULL;
}

// ---- rows ----

static gchar *cell(const char *text)
{
    return GTKsafeText(text ? text : "", CELL_MAX);
}

// The "Display ID" as shown (mended and cut) or, exact, as it names the session in requests.
static gchar *displayId(const char *node, int display, const char *cmHost, int exact)
{
    // A session without a node name belongs to the connected host: node "" with cmHost "alpha" and
    // display 5 gives "alpha:5". With both missing the id is ":5".
    const char *who = node && *node ? node : cmHost ? cmHost : "";
    gchar *n = exact ? g_strdup(who) : cell(who);
    gchar *id = g_strdup_printf("%s:%d", n, display);
    g_free(n);
    return id;
}

// The hidden column of the exact "Display ID" in the active and sharable lists.
enum { ACTIVE_COL_EXACT_DISPLAY = 3, ACTIVE_COLUMNS, SHARE_COL_EXACT_DISPLAY = 5, SHARE_COLUMNS };

GtkListStore *SESSLISTnewSuspendedStore(void)
{
    // The types must follow the order of the SUSP_COL_ values. The int is the resumable state; the
    // three strings after it keep the exact texts, which resume and terminate read instead of the
    // visible, possibly mended ones.
    return gtk_list_store_new(SUSP_COLUMNS, GDK_TYPE_PIXBUF, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING,
                              G_TYPE_STRING, G_TYPE_STRING, G_TYPE_INT, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
}

// A peer text as a cell shows it: the text itself when it is valid and short, else a mended
// copy left in *own.
static const char *cellText(const char *text, gchar **own)
{
    *own = NULL;
    // The result is borrowed either from text or from *own, so it lasts only as long as both. *own
    // stays NULL when no copy was needed, and g_free accepts that, so callers free it without a
    // test.
    if (!text)
        return "";
    const gchar *end = NULL;
    // On valid text, end stops at the terminating NUL, so end - text is the length in bytes
    // without a second pass over the string.
    if (g_utf8_validate(text, -1, &end) && (size_t)(end - text) <= CELL_MAX)
        return text;
    *own = cell(text);
    return *own;
}

// Writes v in decimal and returns the address of the terminating NUL, so that a caller could
// append there. The buffer must have room for sign, digits and NUL.
static char *formatInt(char *out, long v)
{
    char tmp[24];
    int n = 0;
    // Digits come out lowest first and are then copied back in reverse: 1904 fills tmp with 4, 0,
    // 9, 1. The do loop runs at least once, so 0 gives "0".
    unsigned long u = v < 0 ? (unsigned long)-v : (unsigned long)v;
    do
        tmp[n++] = (char)('0' + u % 10);
    while (u /= 10);
    if (v < 0)
        *out++ = '-';
    while (n)
        *out++ = tmp[--n];
    *out = 0;
    return out;
}

// The asctime form without its newline: "Sun Sep  9 01:46:40 2001".
static void formatAsctime(char *out, const struct tm *tm)
{
    // Names are packed three letters apiece and found by 3 * index: month 8 starts at offset 24,
    // "Sep". Being fixed tables, they do not change with the locale.
    static const char days[] = "SunMonTueWedThuFriSat", months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // The indexes must be checked before they reach the tables; a bad one yields an empty text.
    if (tm->tm_wday < 0 || tm->tm_wday > 6 || tm->tm_mon < 0 || tm->tm_mon > 11) {
        *out = 0;
        return;
    }
    memcpy(out, days + 3 * tm->tm_wday, 3);
    out[3] = ' ';
    memcpy(out + 4, months + 3 * tm->tm_mon, 3);
    out[7] = ' ';
    // A day below ten is padded with a space, not a zero, so the fields behind it keep their fixed
    // offsets.
    out[8] = tm->tm_mday >= 10 ? (char)('0' + tm->tm_mday / 10) : ' ';
    out[9] = (char)('0' + tm->tm_mday % 10);
    out[10] = ' ';
    const int hms[3] = {tm->tm_hour, tm->tm_min, tm->tm_sec};
    // Each field takes two digits and a separator: hours at 11, minutes at 14, seconds at 17. The
    // last separator is the space at 19, and the year begins at 20.
    for (int i = 0; i < 3; i++) {
        out[11 + 3 * i] = (char)('0' + hms[i] / 10 % 10);
        out[12 + 3 * i] = (char)('0' + hms[i] % 10);
        out[13 + 3 * i] = i < 2 ? ':' : ' ';
    }
    formatInt(out + 20, 1900L + tm->tm_year);
}

// Appends to the store without clearing it, so a caller that refills must clear first. iconOwner
// needs SESSLISTinitIcons beforehand for the icons to appear; cmHost may be NULL.
void SESSLISTfillSuspended(GtkWidget *iconOwner, GtkListStore *store, PLIST list, const char *cmHost)
{
    GdkPixbuf *resume = icon(iconOwner, "iconResume"), *unresumable = icon(iconOwner, "iconUnresumable");
    gchar *hostOwn = NULL;
    const char *host = cellText(cmHost, &hostOwn);
    for (PLIST n = list; n; n = n->next) {
        const SuspendedProxy *p = (const SuspendedProxy *)n->data;
        if (!p)
            continue;
        gchar *o1, *o2, *o3, *o4;
        const char *node = cellText(p->node, &o1);
        // Besides the name, the 16 extra bytes take the colon, a sign, up to ten digits of a
        // 32-bit display number and the NUL, 13 in all.
        char id[CELL_MAX + 16];
        // The same fallback to the host as in displayId, but on texts already made fit for a cell;
        // exact below is built from the raw ones.
        const char *who = *node ? node : host;
        size_t wl = strlen(who);
        memcpy(id, who, wl);
        id[wl] = ':';
        formatInt(id + wl + 1, p->display);
        const char *xd = cellText(p->xdeskset, &o2), *from = cellText(p->suspendedFrom, &o3),
                   *desc = cellText(p->description, &o4);
        time_t t = (time_t)p->time;
        struct tm tm;
        char when[64] = "";
        // If the time cannot be converted, the cell stays empty and the row is still added.
        if (localtime_r(&t, &tm))
            formatAsctime(when, &tm);
        int state = p->running ? 1 : 0;
        gchar *exact = displayId(p->node, p->display, cmHost, 1);
        GtkTreeIter it;
        // Inserting with the values sets the whole row in one step, so a sorted store places it
        // once by its real contents. The store copies the strings, which is why the temporaries
        // can be freed right after.
        gtk_list_store_insert_with_values(store, &it, -1, SUSP_COL_ICON, state ? resume : unresumable,
                                          SUSP_COL_DISPLAY, id, SUSP_COL_XDESKSET, xd, SUSP_COL_TIME, when,
                                          SUSP_COL_FROM, from, SUSP_COL_DESCRIPTION, desc, SUSP_COL_STATE, state,
                                          SUSP_COL_EXACT_DISPLAY, exact, SUSP_COL_EXACT_XDESKSET,
                                          p->xdeskset ? p->xdeskset : "", SUSP_COL_EXACT_DESCRIPTION,
                                          p->description ? p->description : "", -1);
        g_free(exact);
        g_free(o1);
        g_free(o2);
        g_free(o3);
        g_free(o4);
    }
    g_free(hostOwn);
}

static void fillActive(ListRun *r, PLIST list, const char *cmHost)
{
    GdkPixbuf *active = icon(r->dialog, "iconActive");
    for (PLIST n = list; n; n = n->next) {
        const LocalProxy *p = (const LocalProxy *)n->data;
        if (!p)
            continue;
        gchar *id = displayId(p->node, p->display, cmHost, 0), *xd = cell(p->xdeskset);
        gchar *exact = displayId(p->node, p->display, cmHost, 1);
        GtkTreeIter it;
        // The visible id may be mended or cut, so choose reads the exact one from the hidden
        // column.
        gtk_list_store_insert_with_values(r->store, &it, -1, 0, active, 1, id, 2, xd, ACTIVE_COL_EXACT_DISPLAY, exact,
                                          -1);
        g_free(exact);
        g_free(id);
        g_free(xd);
    }
}

static void fillSharable(ListRun *r, PLIST list, const char *cmHost)
{
    for (PLIST n = list; n; n = n->next) {
        const ShareableProxy *p = (const ShareableProxy *)n->data;
        if (!p)
            continue;
        // Only 'v' means view only; any other permission value is shown as participating.
        int viewOnly = p->permission == 'v';
        gchar *id = displayId(p->node, p->display, cmHost, 0), *owner = cell(p->owner);
        gchar *exact = displayId(p->node, p->display, cmHost, 1);
        gchar *count = g_strdup_printf("%u", p->participants);
        GtkTreeIter it;
        gtk_list_store_insert_with_values(r->store, &it, -1, 0, icon(r->dialog, viewOnly ? "iconViewOnly" : "iconParticipate"),
                                          1, id, 2, owner, 3, count, 4,
                                          MSGtr(viewOnly ? MESGshareViewOnly : MESGshareParticipate),
                                          SHARE_COL_EXACT_DISPLAY, exact, -1);
        g_free(exact);
        g_free(id);
        g_free(owner);
        g_free(count);
    }
}

// Loads the list into the store, puts the cursor on the first row and focuses the view. The store
// must be empty on entry, as it is after buildDialog or the clear in refresh. The list stays with
// the caller.
static void fill(ListRun *r, PLIST list)
{
    const char *cm = CONNmngrGetCMHostName();
    // The view hears of no row while the store fills.
    g_object_ref(r->store);
    gtk_tree_view_set_model(r->view, NULL);
    if (r->kind == LIST_SUSPENDED)
        SESSLISTfillSuspended(r->dialog, r->store, list, cm);
    else if (r->kind == LIST_ACTIVE)
        fillActive(r, list, cm);
    else
        fillSharable(r, list, cm);
    gtk_tree_view_set_model(r->view, GTK_TREE_MODEL(r->store));
    g_object_unref(r->store);
    GtkTreeIter first;
    // The first row in the current sort order, which need not be the first element of the list. An
    // empty store has no such row, and the cursor is then left unset.
    if (gtk_tree_model_get_iter_first(GTK_TREE_MODEL(r->store), &first)) {
        GtkTreePath *path = gtk_tree_model_get_path(GTK_TREE_MODEL(r->store), &first);
        gtk_tree_view_set_cursor(r->view, path, NULL, FALSE);
        gtk_tree_path_free(path);
    }
    gtk_widget_grab_focus(GTK_WIDGET(r->view));
}

// ---- choice and sensitivity ----

static int cursorRow(ListRun *r, GtkTreeIter *it)
{
    GtkTreePath *path = NULL;
    gtk_tree_view_get_cursor(r->view, &path, NULL);
    if (!path)
        return 0;
    int ok = gtk_tree_model_get_iter(GTK_TREE_MODEL(r->store), it, path);
    gtk_tree_path_free(path);
    return ok;
}

static void setSensitive(ListRun *r, const char *name, int on)
{
    // Menu items and buttons are found by the names given to GTKhookupObject. A name this dialog
    // does not have is skipped.
    GtkWidget *w = lookup_widget(r->dialog, name);
    if (w)
        gtk_widget_set_sensitive(w, on ? TRUE : FALSE);
}

// Enables what the current row allows. A suspended session can be terminated whatever its state
// but resumed only when its state is set, so that list looks at the cursor row; the others need
// just a selected row.
static void updateSensitivity(ListRun *r)
{
    if (r->kind == LIST_SUSPENDED) {
        GtkTreeIter it;
        int have = cursorRow(r, &it), state = 0;
        if (have)
            gtk_tree_model_get(GTK_TREE_MODEL(r->store), &it, SUSP_COL_STATE, &state, -1);
        // With no rows left nothing may stay enabled, whatever the cursor reported.
        if (gtk_tree_model_iter_n_children(GTK_TREE_MODEL(r->store), NULL) == 0)
            have = 0;
        setSensitive(r, "btnResume", have && state);
        setSensitive(r, "mniResume", have && state);
        setSensitive(r, "btnTerminate", have);
        setSensitive(r, "mniTerminate", have);
        return;
    }
    int selected = gtk_tree_selection_count_selected_rows(gtk_tree_view_get_selection(r->view)) == 1;
    setSensitive(r, r->kind == LIST_ACTIVE ? "btnSelect" : "btnJoin", selected);
}

static void onSelectionChanged(GtkTreeSelection *, gpointer data)
{
    updateSensitivity((ListRun *)data);
}

// Connected besides the selection handler because the suspended buttons depend on the cursor row,
// while the other lists go by the selection.
static void onCursorChanged(GtkTreeView *, gpointer data)
{
    updateSensitivity((ListRun *)data);
}

// Records the cursor row as the choice and ends the dialog. Button, menu item and row activation
// all arrive here; activation by double click or Enter bypasses the button's sensitivity, so the
// state is tested again.
static void resume(ListRun *r)
{
    GtkTreeIter it;
    if (!cursorRow(r, &it))
        return;
    gchar *id = NULL, *xd = NULL, *desc = NULL;
    int state = 0;
    gtk_tree_model_get(GTK_TREE_MODEL(r->store), &it, SUSP_COL_EXACT_DISPLAY, &id, SUSP_COL_EXACT_XDESKSET, &xd,
                       SUSP_COL_EXACT_DESCRIPTION, &desc, SUSP_COL_STATE, &state, -1);
    if (state && id && *id) {
        // The description of the resumed session becomes the stored one, so the suspend dialog can
        // offer it again later.
        if (desc && *desc)
            SetSuspendDescription(desc);
        free(r->session);
        free(r->xdeskset);
        r->session = strdup(id);
        r->xdeskset = strdup(xd ? xd : "");
        gtk_dialog_response(GTK_DIALOG(r->dialog), RESULT_CHOSEN);
    }
    g_free(id);
    g_free(xd);
    g_free(desc);
}

// Counterpart of resume for the active and sharable lists. These rows have no state to test, and
// only the id is recorded, so xdeskset stays NULL.
static void choose(ListRun *r)
{
    GtkTreeIter it;
    if (!cursorRow(r, &it))
        return;
    gchar *id = NULL;
    gtk_tree_model_get(GTK_TREE_MODEL(r->store), &it,
                       r->kind == LIST_ACTIVE ? ACTIVE_COL_EXACT_DISPLAY : SHARE_COL_EXACT_DISPLAY, &id, -1);
    if (id && *id) {
        free(r->session);
        r->session = strdup(id);
        // Hiding alone makes gtk_dialog_run stop its loop with no answer, but the run returns only
        // after this handler has finished, so the response emitted next still counts.
        if (r->kind == LIST_SHARABLE)
            gtk_widget_hide(r->dialog);
        gtk_dialog_response(GTK_DIALOG(r->dialog), RESULT_CHOSEN);
    }
    g_free(id);
}

// Fetches the list anew and refills the store. If the request fails, the error is shown and the
// dialog closes, since its rows are already cleared.
static void refresh(ListRun *r)
{
    gtk_list_store_clear(r->store);
    // Starts as NULL so that freeList gets a defined value even if the request fails without
    // setting it.
    PLIST list = NULL;
    int res = kKinds[r->kind].request(&list);
    if (res != 1) {
        kKinds[r->kind].freeList(list);
        ShowLastError(r->dialog, res);
        gtk_dialog_response(GTK_DIALOG(r->dialog), RESULT_CLOSED);
        return;
    }
    fill(r, list);
    kKinds[r->kind].freeList(list);
    updateSensitivity(r);
}

static void terminate(ListRun *r)
{
    GtkTreeIter it;
    if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(r->view), NULL, &it))
        return;
    // Anything but the first button, such as No, leaves the session alone.
    if (GuiMessageBox(r->dialog, 2, MSGtr(MESGWarnSesTermSuspSessions), GUI_MSG_QUESTION, MSGtr("_Yes"),
                      MSGtr("_No"), NULL) != GUI_BTN_FIRST)
        return;
    gchar *id = NULL;
    gtk_tree_model_get(GTK_TREE_MODEL(r->store), &it, SUSP_COL_EXACT_DISPLAY, &id, -1);
    int res = CONNmngrTerminateSession(id ? id : "");
    g_free(id);
    // Success is 1 here too. Code 128 only changes the second argument of ShowMessage; the text is
    // the last error in either case.
    if (res != 1)
        ShowMessage(r->dialog, res == 128, 1, UTILSgetLastErrorMsg());
    // Runs after a failure too, so the rows again match what the server reports.
    refresh(r);
}

static void onResume(GtkWidget *, gpointer data)
{
    resume((ListRun *)data);
}

static void onTerminate(GtkWidget *, gpointer data)
{
    terminate((ListRun *)data);
}

static void onChoose(GtkWidget *, gpointer data)
{
    choose((ListRun *)data);
}

static void onRowActivated(GtkTreeView *, GtkTreePath *, GtkTreeViewColumn *, gpointer data)
{
    ListRun *r = (ListRun *)data;
    if (r->kind == LIST_SUSPENDED)
        resume(r);
    else
        choose(r);
}

static gboolean onButtonPress(GtkWidget *, GdkEventButton *ev, gpointer data)
{
    ListRun *r = (ListRun *)data;
    // Only a single press of the right button is handled; FALSE passes every other event on to the
    // tree view.
    if (ev->type != GDK_BUTTON_PRESS || ev->button != 3)
        return FALSE;
    GtkTreePath *path = NULL;
    if (!gtk_tree_view_get_path_at_pos(r->view, (gint)ev->x, (gint)ev->y, &path, NULL, NULL, NULL))
        return FALSE;
    // The cursor moves to the clicked row before the menu opens, because the menu items act on the
    // current row and their sensitivity is updated by this change.
    gtk_tree_view_set_cursor(r->view, path, NULL, FALSE);
    gtk_tree_path_free(path);
    gtk_widget_grab_focus(GTK_WIDGET(r->view));
    gtk_menu_popup(GTK_MENU(r->menu), NULL, NULL, NULL, NULL, ev->button, ev->time);
    return TRUE;
}

static gboolean onKeyPress(GtkWidget *, GdkEventKey *ev, gpointer data)
{
    ListRun *r = (ListRun *)data;
    return GTKkeyContextMenuTreeView(r->view, GTK_MENU(r->menu), ev) ? TRUE : FALSE;
}

// ---- building ----

static void onNewClicked(GtkWidget *, gpointer data)
{
    gtk_dialog_response(GTK_DIALOG(((ListRun *)data)->dialog), RESULT_NEW);
}

// Makes a button that calls fn with r and registers it under name, which is how setSensitive finds
// it later.
static GtkWidget *actionButton(ListRun *r, GtkWidget *box, const char *name, const char *label, GCallback fn,
                               int padding)
{
    GtkWidget *b = gtk_button_new_with_mnemonic(label);
    gtk_box_pack_start(GTK_BOX(box), b, FALSE, FALSE, padding);
    GTKhookupObject(r->dialog, b, name);
    if (fn)
        g_signal_connect(b, "clicked", fn, r);
    return b;
}

// Builds the dialog for r->kind and stores its parts in r, but neither fills the store nor shows
// the window itself. runList fills it first and gtk_dialog_run then shows it.
static GtkWidget *buildDialog(ListRun *r, GtkWidget *parent)
{
    const ListKind &k = kKinds[r->kind];
    GtkWidget *d = gtk_dialog_new();
    r->dialog = d;
    gtk_dialog_set_has_separator(GTK_DIALOG(d), FALSE);
    const char *host = CONNmngrGetCMHostName();
    // The host name passes through cell because a window title needs valid UTF-8 as well.
    gchar *h = cell(host ? host : "");
    gchar *title = g_strdup_printf("%s - %s", k.title, h);
    g_free(h);
    gtk_window_set_title(GTK_WINDOW(d), title);
    g_free(title);
    gtk_window_set_default_size(GTK_WINDOW(d), k.width, k.height);
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(d), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(d), TRUE);
    gtk_window_set_icon(GTK_WINDOW(d), GTKprogramIcon());
    // For a widget that is not inside any window GTK returns the topmost ancestor, which is not a
    // window; hence the type test before it is used as a parent.
    GtkWidget *top = parent ? gtk_widget_get_toplevel(parent) : NULL;
    if (top && GTK_IS_WINDOW(top)) {
        gtk_window_set_transient_for(GTK_WINDOW(d), GTK_WINDOW(top));
        gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER_ON_PARENT);
    } else {
        gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
    }
    GTKhookupObject(d, d, "sessionsDlg");
    SESSLISTinitIcons(d);

    GtkWidget *frame = gtk_frame_new(NULL);
    gtk_container_set_border_width(GTK_CONTAINER(frame), 6);
    GtkWidget *flabel = gtk_label_new_with_mnemonic(MSGtr(k.frame));
    gtk_frame_set_label_widget(GTK_FRAME(frame), flabel);
    gtk_box_pack_start(GTK_BOX(GTK_DIALOG(d)->vbox), frame, TRUE, TRUE, 0);
    GtkWidget *hbx = gtk_hbox_new(FALSE, 8);
    gtk_container_set_border_width(GTK_CONTAINER(hbx), 8);
    gtk_container_add(GTK_CONTAINER(frame), hbx);
    GtkWidget *scr = gtk_scrolled_window_new(NULL, NULL);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scr), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scr), GTK_SHADOW_IN);
    gtk_box_pack_start(GTK_BOX(hbx), scr, TRUE, TRUE, 0);

    if (r->kind == LIST_SUSPENDED)
        r->store = SESSLISTnewSuspendedStore();
    else if (r->kind == LIST_ACTIVE)
        r->store = gtk_list_store_new(ACTIVE_COLUMNS, GDK_TYPE_PIXBUF, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
    else
        r->store = gtk_list_store_new(SHARE_COLUMNS, GDK_TYPE_PIXBUF, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING,
                                      G_TYPE_STRING, G_TYPE_STRING);
    GtkWidget *view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(r->store));
    // Leaves the view as the owner, so the store goes away together with the dialog.
    g_object_unref(r->store);
    r->view = GTK_TREE_VIEW(view);
    gtk_container_add(GTK_CONTAINER(scr), view);
    gtk_label_set_mnemonic_widget(GTK_LABEL(flabel), view);
    GTKhookupObject(d, view, "ses_listview");
    GtkTreeViewColumn *ic =
        gtk_tree_view_column_new_with_attributes("", gtk_cell_renderer_pixbuf_new(), "pixbuf", 0, NULL);
    // An icon has no order of its own, so a click on its header sorts by state and groups the
    // resumable sessions.
    if (r->kind == LIST_SUSPENDED)
        gtk_tree_view_column_set_sort_column_id(ic, SUSP_COL_STATE);
    gtk_tree_view_append_column(r->view, ic);
    // Stops at the first NULL title, so the hidden columns with the exact texts never get a view
    // column: the sharable list shows columns 1 to 4 and keeps its exact id in 5.
    for (int i = 0; i < 5 && k.columns[i]; i++) {
        GtkTreeViewColumn *c =
            gtk_tree_view_column_new_with_attributes(k.columns[i], gtk_cell_renderer_text_new(), "text", i + 1, NULL);
        gtk_tree_view_column_set_sort_column_id(c, i + 1);
        gtk_tree_view_column_set_resizable(c, TRUE);
        gtk_tree_view_column_set_min_width(c, k.widths[i]);
        gtk_tree_view_append_column(r->view, c);
    }
    GtkTreeSelection *sel = gtk_tree_view_get_selection(r->view);
    gtk_tree_selection_set_mode(sel, GTK_SELECTION_SINGLE);
    g_signal_connect(sel, "changed", G_CALLBACK(onSelectionChanged), r);
    g_signal_connect(view, "cursor-changed", G_CALLBACK(onCursorChanged), r);
    g_signal_connect(view, "row-activated", G_CALLBACK(onRowActivated), r);

    GtkWidget *vbx = gtk_vbox_new(FALSE, 0);
    gtk_box_pack_start(GTK_BOX(hbx), vbx, FALSE, FALSE, 0);
    GtkSizeGroup *same = gtk_size_group_new(GTK_SIZE_GROUP_HORIZONTAL);
    if (r->kind == LIST_SUSPENDED) {
        gtk_size_group_add_widget(same, actionButton(r, vbx, "btnResume", "_Resume", G_CALLBACK(onResume), 0));
        gtk_size_group_add_widget(same, actionButton(r, vbx, "btnNew", "_New", G_CALLBACK(onNewClicked), 4));
        actionButton(r, vbx, "btnTerminate", "_Terminate", G_CALLBACK(onTerminate), 0);
    } else if (r->kind == LIST_ACTIVE) {
        gtk_size_group_add_widget(same, actionButton(r, vbx, "btnSelect", "_Select", G_CALLBACK(onChoose), 0));
        gtk_size_group_add_widget(same, actionButton(r, vbx, "btnNew", "_New", G_CALLBACK(onNewClicked), 4));
    } else {
        gtk_size_group_add_widget(same, actionButton(r, vbx, "btnJoin", "_Join", G_CALLBACK(onChoose), 0));
    }
    GtkWidget *help = gtk_button_new_with_mnemonic("_Help");
    gtk_button_set_image(GTK_BUTTON(help), gtk_image_new_from_stock(GTK_STOCK_HELP, GTK_ICON_SIZE_BUTTON));
    // Packed straight into the action area instead of being added as an action widget; otherwise a
    // click would emit a response and end the dialog.
    gtk_box_pack_end(GTK_BOX(GTK_DIALOG(d)->action_area), help, FALSE, FALSE, 0);
    GTKhookupObject(d, help, "btnHelp");
    g_signal_connect(help, "clicked", G_CALLBACK(on_Help), (gpointer)k.help);
    gtk_size_group_add_widget(same, help);
    // The group lives on through the widgets in it.
    g_object_unref(same);
    GtkWidget *close = gtk_button_new_with_mnemonic("_Close");
    gtk_button_set_image(GTK_BUTTON(close), gtk_image_new_from_stock(GTK_STOCK_CLOSE, GTK_ICON_SIZE_BUTTON));
    gtk_dialog_add_action_widget(GTK_DIALOG(d), close, RESULT_CLOSED);
    GTKhookupObject(d, close, "btnClose");
    if (k.helpOnF1) {
        // F1 works as a click on Help, so both take the same route to on_Help.
        GtkAccelGroup *accel = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(d), accel);
        gtk_widget_add_accelerator(help, "clicked", accel, GDK_F1, (GdkModifierType)0, (GtkAccelFlags)0);
        g_object_unref(accel);
    }
    if (r->kind == LIST_SUSPENDED) {
        r->menu = gtk_menu_new();
        GtkWidget *mr = gtk_menu_item_new_with_mnemonic(MSGtr("_Resume"));
        GtkWidget *mt = gtk_menu_item_new_with_mnemonic(MSGtr("_Terminate"));
        gtk_menu_shell_append(GTK_MENU_SHELL(r->menu), mr);
        gtk_menu_shell_append(GTK_MENU_SHELL(r->menu), mt);
        gtk_widget_show_all(r->menu);
        GTKhookupObject(d, r->menu, "mnuContext");
        GTKhookupObject(d, mr, "mniResume");
        GTKhookupObject(d, mt, "mniTerminate");
        g_signal_connect(mr, "activate", G_CALLBACK(onResume), r);
        g_signal_connect(mt, "activate", G_CALLBACK(onTerminate), r);
        g_signal_connect(view, "button-press-event", G_CALLBACK(onButtonPress), r);
        g_signal_connect(view, "key-press-event", G_CALLBACK(onKeyPress), r);
    }
    // Only the contents are shown here; the window itself stays hidden until the run.
    gtk_widget_show_all(GTK_DIALOG(d)->vbox);
    gtk_widget_show_all(GTK_DIALOG(d)->action_area);
    return d;
}

// Runs one list from request to answer. *session and *xdeskset are written only for RESULT_CHOSEN
// and come from strdup, so the caller frees them with free and should set them to NULL beforehand.
static int runList(int kind, GtkWidget *parent, char **session, char **xdeskset)
{
    if (s_run)
        return RESULT_NONE;
    const ListKind &k = kKinds[kind];
    PLIST list = NULL;
    int res = k.request(&list);
    if (res != 1) {
        k.freeList(list);
        ShowLastError(parent, res);
        return RESULT_NONE;
    }
    // An empty list ends here for the kinds that have a warning, before a dialog is built.
    if (!list && k.emptyWarning) {
        ShowMessage(parent, 0, 1, MSGtr(k.emptyWarning));
        return RESULT_NONE;
    }
    ListRun r;
    memset(&r, 0, sizeof r);
    r.kind = kind;
    // The handlers keep this address, so the dialog has to be destroyed before the function
    // returns.
    s_run = &r;
    GtkWidget *d = buildDialog(&r, parent);
    fill(&r, list);
    k.freeList(list);
    updateSensitivity(&r);
    int answer = gtk_dialog_run(GTK_DIALOG(d));
    // Closing by the window manager or Escape gives a negative GTK response; everything except the
    // two known answers counts as closed.
    int result = answer == RESULT_CHOSEN ? RESULT_CHOSEN : answer == RESULT_NEW ? RESULT_NEW : RESULT_CLOSED;
    if (result == RESULT_CHOSEN && r.session) {
        if (session)
            *session = strdup(r.session);
        // The active and sharable lists leave r.xdeskset NULL; a caller that asks for it gets an
        // empty string instead.
        if (xdeskset)
            *xdeskset = strdup(r.xdeskset ? r.xdeskset : "");
    }
    if (GTK_IS_WIDGET(d))
        gtk_widget_destroy(d);
    free(r.session);
    free(r.xdeskset);
    s_run = NULL;
    return result;
}

int RunSuspendedSessionsDlg(GtkWidget *parent, char **session, char **xdeskset)
{
    return runList(LIST_SUSPENDED, parent, session, xdeskset);
}

int RunActiveSessionsDlg(GtkWidget *parent, char **session)
{
    return runList(LIST_ACTIVE, parent, session, NULL);
}

int RunSharableSessionsDlg(GtkWidget *parent, char **session)
{
    return runList(LIST_SHARABLE, parent, session, NULL);
}

// ---- suspend description ----

static char *s_description;
// The open dialog, or NULL; AskSuspendDescription refuses to open another while it is set.
static GtkWidget *s_descDlg;
// Referenced while the dialog is open, so that it can still be told of the end.
static GtkWidget *s_descParent;
// Answer reported when the dialog goes: 2 unless Suspend went through, then 0.
static int s_descAnswer;
static gchar *s_descShown;  // what the entry showed of the stored description

// Replaces the stored description; NULL clears it. Copying comes before freeing because
// descResponse passes the stored pointer itself when the entry was not changed.
void SetSuspendDescription(const char *text)
{
    char *copy = text ? strdup(text) : NULL;  // text may be the stored one
    free(s_description);
    s_description = copy;
}

// The pointer stays owned here and becomes invalid with the next SetSuspendDescription.
const char *GetSuspendDescription(void)
{
    return s_description;
}

// Asks the engine to suspend with the stored description, or sends a plain end-of-session request
// when there is none or it is empty.
static void sendSuspend(void)
{
    EngineRequest r;
    memset(&r, 0, sizeof r);
    if (s_description && *s_description) {
        r.type = REQ_SUSPEND_DESCRIPTION;
        // The length leaves out the NUL, and the next word carries the address of the stored
        // string, not a copy of the text.
        r.word[0] = strlen(s_description);
        r.word[1] = (uintptr_t)s_description;
    } else {
        r.type = REQ_END_SESSION;
        r.argument = 0;
    }
    engine_notify(&r);
}

static void descDestroyed(GtkWidget *d, gpointer)
{
    // The statics are reset before the signal goes out, so a handler that calls
    // AskSuspendDescription again finds no dialog open and its new state is not overwritten.
    GtkWidget *parent = s_descParent;
    s_descDlg = NULL;
    g_free(s_descShown);
    s_descShown = NULL;
    s_descParent = NULL;
    if (parent) {
        GUIregisterNotifySignal();
        g_signal_emit_by_name(parent, "notify_dlg_destroyed", d, s_descAnswer);
        // Balances the reference taken when the dialog was opened; it is dropped only after the
        // emission, which still needs the parent.
        g_object_unref(parent);
    }
}

static void descResponse(GtkDialog *d, gint response, gpointer)
{
    // Only 1 is Suspend. Cancel and closing the window end here with s_descAnswer still at 2.
    if (response != 1) {
        gtk_widget_destroy(GTK_WIDGET(d));
        return;
    }
    const char *text = gtk_entry_get_text(GTK_ENTRY(lookup_widget(GTK_WIDGET(d), "edtDescription")));
    // Untouched, the stored description goes as its own bytes.
    if (s_description && s_descShown && strcmp(text, s_descShown) == 0)
        text = s_description;
    // A comma or a bar is refused, and the dialog stays open with the text in place for the user
    // to correct.
    if (strpbrk(text, ",|")) {
        GuiMessageBox(GTK_WIDGET(d), 1, MSGtr(MESGWarnInvalidSuspendDesc), GUI_MSG_WARNING, MSGtr("_OK"), NULL, NULL);
        return;
    }
    // Copies the text, which belongs to the entry, before the dialog is destroyed.
    SetSuspendDescription(text);
    ClientSettings *cs = SETTINGSgetSettings();
    // The tick box takes effect only with an accepted suspend; cancelling discards it.
    if (cs && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(lookup_widget(GTK_WIDGET(d), "chkDoNotShow"))))
        cs->DoNotShowSessionDescriptionDlg = 1;
    sendSuspend();
    // Must be set before the destroy call, whose handler passes it to the parent.
    s_descAnswer = 0;
    gtk_widget_destroy(GTK_WIDGET(d));
}

// Opens the dialog and returns without waiting; the outcome reaches parent as
// "notify_dlg_destroyed". NULL means that no new dialog was opened: either one is up already, or
// the suspend request was sent at once.
GtkWidget *AskSuspendDescription(GtkWidget *parent, int ask)
{
    if (s_descDlg)
        return NULL;
    const ClientSettings *cs = SETTINGSgetSettings();
    // With ask set, the user's "do not show" choice or a server without description support skips
    // the dialog. With ask 0 it opens regardless of both.
    if (ask && ((cs && cs->DoNotShowSessionDescriptionDlg) || !CONNmngrServerSupportsSuspendDescription())) {
        sendSuspend();
        return NULL;
    }
    s_descAnswer = 2;
    s_descParent = parent ? GTK_WIDGET(g_object_ref(parent)) : NULL;
    GtkWidget *d = gtk_dialog_new();
    s_descDlg = d;
    gtk_window_set_title(GTK_WINDOW(d), MESGtvmClient);
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(d), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(d), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER_ALWAYS);
    gtk_container_set_border_width(GTK_CONTAINER(d), 7);
    GtkWidget *top = parent ? gtk_widget_get_toplevel(parent) : NULL;
    if (top && GTK_IS_WINDOW(top)) {
        gtk_window_set_transient_for(GTK_WINDOW(d), GTK_WINDOW(top));
        gtk_window_set_destroy_with_parent(GTK_WINDOW(d), TRUE);
        // Takes over the icon of the parent window, with the program icon as fallback.
        GdkPixbuf *i = gtk_window_get_icon(GTK_WINDOW(top));
        gtk_window_set_icon(GTK_WINDOW(d), i ? i : GTKprogramIcon());
    } else {
        gtk_window_set_icon(GTK_WINDOW(d), GTKprogramIcon());
    }
    GTKhookupObject(d, d, "DescDlg");
    GtkWidget *vbx = GTK_DIALOG(d)->vbox;
    gtk_box_set_spacing(GTK_BOX(vbx), 7);
    GTKhookupObject(d, vbx, "vbxDialog");
    char *proxy = LAUNCHERgetProxyString();
    gchar *msg = g_strdup_printf("%s %s", MESGsuspendDesc, proxy ? proxy : "");
    free(proxy);
    // The proxy text may not be valid UTF-8, which a label requires, and may be long, so it is
    // mended and cut first.
    gchar *shown = GTKsafeText(msg, DESC_LABEL_MAX);
    g_free(msg);
    GtkWidget *lbl = gtk_label_new(shown);
    g_free(shown);
    gtk_label_set_line_wrap(GTK_LABEL(lbl), TRUE);
    // A proxy host of one long word wraps too, not past the screen.
    gtk_label_set_line_wrap_mode(GTK_LABEL(lbl), PANGO_WRAP_WORD_CHAR);
    gtk_box_pack_start(GTK_BOX(vbx), lbl, FALSE, FALSE, 0);
    GTKhookupObject(d, lbl, "lblMessage");
    GtkWidget *hbx = gtk_hbox_new(FALSE, 7);
    gtk_box_pack_start(GTK_BOX(vbx), hbx, FALSE, FALSE, 0);
    GTKhookupObject(d, hbx, "hbxDescription");
    GtkWidget *ldesc = gtk_label_new_with_mnemonic(MESGDescription);
    GTKhookupObject(d, ldesc, "lblDescription");
    GtkWidget *edt = gtk_entry_new();
    gtk_entry_set_max_length(GTK_ENTRY(edt), DESCRIPTION_MAX);
    gtk_entry_set_width_chars(GTK_ENTRY(edt), 40);
    // Together with the default response set below, Enter in the entry acts as Suspend.
    gtk_entry_set_activates_default(GTK_ENTRY(edt), TRUE);
    gtk_label_set_mnemonic_widget(GTK_LABEL(ldesc), edt);
    GTKhookupObject(d, edt, "edtDescription");
    if (s_description) {
        // A UTF-8 character takes at most four bytes, so 512 bytes are enough for the 128
        // characters the entry accepts.
        gchar *t = GTKsafeText(s_description, DESCRIPTION_MAX * 4);
        gtk_entry_set_text(GTK_ENTRY(edt), t);
        g_free(t);
        // Read back from the entry, not taken from t, because the entry may have cut the text at
        // its limit. descResponse compares against this to tell whether the user changed anything.
        s_descShown = g_strdup(gtk_entry_get_text(GTK_ENTRY(edt)));
    }
    gtk_box_pack_start(GTK_BOX(hbx), ldesc, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(hbx), edt, TRUE, TRUE, 0);
    GtkWidget *chk = gtk_check_button_new_with_mnemonic(MESGdoNotShow);
    gtk_box_pack_start(GTK_BOX(vbx), chk, FALSE, FALSE, 0);
    GTKhookupObject(d, chk, "chkDoNotShow");
    GtkWidget *area = GTK_DIALOG(d)->action_area;
    gtk_button_box_set_layout(GTK_BUTTON_BOX(area), GTK_BUTTONBOX_END);
    GTKhookupObject(d, area, "hbxButton");
    GtkWidget *suspend = gtk_dialog_add_button(GTK_DIALOG(d), "_Suspend", 1);
    GTKhookupObject(d, suspend, "btnSuspend");
    GtkWidget *cancel = gtk_dialog_add_button(GTK_DIALOG(d), "Cancel", 2);
    GTKhookupObject(d, cancel, "btnCancel");
    gtk_dialog_set_default_response(GTK_DIALOG(d), 1);
    g_signal_connect(d, "response", G_CALLBACK(descResponse), NULL);
    // Clears the statics however the dialog ends, including when it is destroyed along with its
    // parent window.
    g_signal_connect(d, "destroy", G_CALLBACK(descDestroyed), NULL);
    gtk_widget_show_all(d);
    gtk_widget_grab_focus(edt);
    GTKwindowMoveToCenter(d);
    gtk_window_present(GTK_WINDOW(d));
    return d;
}
