/*
 * Shows the two XDMCP windows of the client, a chooser of reported hosts and a dialog that asks
 * for one host, and turns the user's choice into requests for the engine. One static record per
 * window holds its state, and a non-null window pointer in it means that the window is open.
 * Reported hosts come in through show_xdmcp_hostlist, are split into cells and become rows;
 * buttons, keys and row activation then read the cursor row or the entry and send a request.
 * Connecting, going passive or confirming a query also closes the window. The destroy handlers
 * save histories and reset state, so they have to run while the child widgets can still be looked
 * up.
 */
#include "dialogs/xdmcp.h"
#include "dialogs/gui.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dix/enginemsg.h"
#include "dix/leanx/session.h"
#include "dix/sessionconfig.h"
#include "engine/engine_queue.h"
#include "session/messages.h"
#include "session/program.h"
#include "session/settings.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"

// HOST_TEXT_PARSED limits the bytes of a reported host text that are parsed, HOST_ENTRY_MAX the
// characters the chooser's entry takes, and QUERY_HOST_MAX the bytes of a queried host kept in the
// settings record.
enum { HOST_TEXT_PARSED = 255, HOST_ENTRY_MAX = 255, QUERY_HOST_MAX = 4095 };
// Sent as the argument of REQ_XDMCP. XDMCP_CONNECT goes with the chosen row's text, XDMCP_QUERY
// with a typed host or an empty text, XDMCP_QUERY_HOST with the query dialog's host, and
// XDMCP_PASSIVE with no text at all.
enum { XDMCP_QUERY = 1, XDMCP_PASSIVE = 2, XDMCP_CONNECT = 3, XDMCP_QUERY_HOST = 4 };
// The first three columns are displayed and double as the sort ids 0 to 2 kept in the settings, so
// their order matters. COL_TEXT has no view column: it holds the row text that is compared for
// repeats and sent on connect.
enum { COL_NAME, COL_ADDRESS, COL_STATUS, COL_TEXT, N_COLS };
enum { XDMCP_HOSTS_MAX = 512 };  // the chooser's rows

// State of the single chooser. The two texts are owned here and freed with g_free; the widgets are
// only pointed to.
struct ChooserState {
    GtkWidget *chooser;
    GtkWidget *owner;
    // Last text submitted from the host entry, or NULL. While set it takes precedence over chosen
    // when the cursor is placed.
    char *typed;
    // Host name the cursor should return to, taken from the history or from the last row connected
    // to or updated.
    char *chosen;
    // Id of the pending re-present timeout, 0 when there is none.
    unsigned int timer;
    // The open end-of-session question, kept only so that onChooserNotify can tell its answer from
    // that of another child window.
    GtkWidget *endQuestion;
};

// State of the single query dialog, reset as a whole in onQueryDestroy.
struct QueryState {
    GtkWidget *dialog;
    GtkWidget *parent;
    unsigned int timer;
    // The host given to the dialog and what its entry showed of it (mended): while the entry
    // still shows that, OK sends the given bytes.
    char *given;
    // Compared with the untrimmed entry text in queryOk to find out whether the user changed the
    // offered host.
    gchar *givenShown;
};

static ChooserState C;
static QueryState Q;

// Derives the flag from both window pointers, so it has to be called after either of them changes;
// closing one window leaves the flag set while the other is open.
static void updateFullScreenFlag(void)
{
    // Read by the engine thread.
    __atomic_store_n(&bDisableToggleFullScreen, (C.chooser || Q.dialog) ? 1 : 0, __ATOMIC_RELAXED);
}

// Only the pointer travels in the request. Callers free the text right after this returns, so they
// rely on engine_notify being done with it by then.
static void sendXdmcp(int kind, const char *text)
{
    EngineRequest r;
    // Clears the fields that are not set below, so that the engine doesn't read leftover stack
    // contents.
    memset(&r, 0, sizeof r);
    r.type = REQ_XDMCP;
    r.argument = kind;
    r.word[0] = (uintptr_t)text;
    engine_notify(&r);
}

static void sendSimple(int type, intptr_t argument)
{
    EngineRequest r;
    memset(&r, 0, sizeof r);
    r.type = type;
    r.argument = argument;
    engine_notify(&r);
}

// ---- host texts ----

// The part [begin, end) without its last cut characters (empty when too short).
static char *cutTail(const char *begin, const char *end, size_t cut)
{
    // The comparison comes before the subtraction because n - cut is unsigned and would wrap for a
    // short part. A part of exactly cut characters also gives an empty text.
    size_t n = (size_t)(end - begin);
    return n > cut ? g_strndup(begin, n - cut) : g_strdup("");
}

void XDMCPsplitHostText(const char *text, char **name, char **address, char **status)
{
    // Works on a bounded copy: NULL counts as empty, and bytes beyond the limit are dropped before
    // the search for parentheses.
    gchar *t = g_strndup(text ? text : "", HOST_TEXT_PARSED);
    const char *end = t + strlen(t);
    const char *first = strchr(t, '(');
    const char *second = first ? strchr(first + 1, '(') : NULL;
    if (!first) {
        *name = g_strdup("");
        *address = g_strdup("");
        *status = g_strdup("");
    } else if (!second) {
        *name = cutTail(t, first, 2);
        *address = g_strdup("");
        *status = g_strdup("");
    } else {
        *name = cutTail(t, first, 2);
        *address = cutTail(first + 1, second, 3);
        *status = cutTail(second + 1, end, 1);
    }
    g_free(t);
}

// ---- chooser ----

static GtkTreeView *hostList(void)
{
    return C.chooser ? GTK_TREE_VIEW(lookup_widget(C.chooser, "hostListView")) : NULL;
}

static GtkWidget *hostCombo(void)
{
    return C.chooser ? lookup_widget(C.chooser, "cmbHost") : NULL;
}

// Zeroing the id makes a second call harmless, since an id of 0 is not removed.
static void stopTimer(unsigned int *timer)
{
    if (*timer)
        tvmTimeoutRemove(*timer);
    *timer = 0;
}

// Resets everything but C.chooser, which the callers clear themselves before they get here.
static void forgetChooser(void)
{
    C.endQuestion = NULL;
    C.owner = NULL;
    g_free(C.typed);
    C.typed = NULL;
    g_free(C.chosen);
    C.chosen = NULL;
    stopTimer(&C.timer);
}

static void closeChooser(void)
{
    if (C.chooser) {
        GtkWidget *w = C.chooser;
        // Cleared before the destroy call, so that onChooserDestroy doesn't take this for a loss
        // of the owner and run the cleanup a second time.
        C.chooser = NULL;
        gtk_widget_destroy(w);  // the destroy handler stores the histories
        updateFullScreenFlag();
        sendSimple(REQ_FOCUS, 0);
    }
    // Runs without an open window too, so that no owner, text or timer is left for the next
    // chooser.
    forgetChooser();
}

// Text typed or chosen: the first row whose host name begins with it or whose address
// equals it; 1 when a row matched.
static int placeCursor(const char *text, int selectFirst, int isTyped)
{
    GtkTreeView *v = hostList();
    if (!v)
        return 0;
    GtkTreeModel *m = gtk_tree_view_get_model(v);
    GtkTreeIter it;
    size_t n = text ? strlen(text) : 0;
    for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it)) {
        gchar *name = NULL, *address = NULL;
        gtk_tree_model_get(m, &it, COL_NAME, &name, COL_ADDRESS, &address, -1);
        // An empty or NULL text matches the first row, which is how the chooser gets a default
        // selection without a remembered host.
        int match = n == 0 || (name && !strncmp(name, text, n)) || (address && !strcmp(address, text));
        g_free(name);
        g_free(address);
        if (match) {
            GtkTreePath *p = gtk_tree_model_get_path(m, &it);
            gtk_widget_grab_focus(GTK_WIDGET(v));
            gtk_tree_view_set_cursor(v, p, NULL, FALSE);
            if (GTK_WIDGET_REALIZED(v))
                gtk_tree_view_scroll_to_cell(v, p, NULL, TRUE, 0, 0);
            gtk_tree_path_free(p);
            // Only a host the user typed moves up in the combo's history; one remembered from an
            // earlier choice leaves it as it is.
            if (isTyped && n)
                GTKraiseItemToComboTop(hostCombo(), text);
            return 1;
        }
    }
    if (selectFirst) {
        GtkTreePath *first = gtk_tree_path_new_first();
        if (gtk_tree_model_get_iter(m, &it, first))
            gtk_tree_view_set_cursor(v, first, NULL, FALSE);
        gtk_tree_path_free(first);
    }
    return 0;
}

// The cursor row's host name and row text (new texts), 0 without a cursor row.
static int cursorRow(char **name, char **text)
{
    GtkTreeView *v = hostList();
    GtkTreePath *p = NULL;
    if (!v)
        return 0;
    // Hands back a path that the caller has to free, or NULL when no row has the cursor.
    gtk_tree_view_get_cursor(v, &p, NULL);
    if (!p)
        return 0;
    GtkTreeModel *m = gtk_tree_view_get_model(v);
    GtkTreeIter it;
    int ok = gtk_tree_model_get_iter(m, &it, p);
    gtk_tree_path_free(p);
    if (!ok)
        return 0;
    gtk_tree_model_get(m, &it, COL_NAME, name, COL_TEXT, text, -1);
    return 1;
}

// Without a cursor row this does nothing and the chooser stays open. The text sent is the hidden
// COL_TEXT and not the displayed cells, which GTKsafeText may have altered.
static void doConnect(void)
{
    char *name = NULL, *text = NULL;
    if (!cursorRow(&name, &text))
        return;
    sendXdmcp(XDMCP_CONNECT, text ? text : "");
    g_free(C.chosen);
    C.chosen = g_strdup(name ? name : "");
    // Has to come before closeChooser, which frees C.chosen.
    GUIcacheChoosenHost(C.chosen, "XDMCP");
    g_free(name);
    g_free(text);
    closeChooser();
}

static void emptyList(void)
{
    GtkTreeView *v = hostList();
    if (v)
        gtk_list_store_clear(GTK_LIST_STORE(gtk_tree_view_get_model(v)));
}

// Asks for the hosts anew. The cursor row's name is remembered first, because emptying the list
// loses the cursor; show_xdmcp_hostlist puts it back once a matching host is reported.
static void doUpdate(void)
{
    char *name = NULL, *text = NULL;
    if (!cursorRow(&name, &text))
        return;
    g_free(C.chosen);
    C.chosen = g_strdup(name ? name : "");
    g_free(name);
    g_free(text);
    emptyList();
    // A leftover typed text would win over C.chosen when the cursor is placed again.
    g_free(C.typed);
    C.typed = NULL;
    sendXdmcp(XDMCP_QUERY, "");
}

// Handles both the Add button and Enter in the entry. A text that matches a listed row just moves
// the cursor there, and any other text starts a query for it. On an empty entry Enter connects to
// the cursor row, while Add does nothing.
static void doAdd(int fromEnter)
{
    GtkWidget *combo = hostCombo();
    if (!combo)
        return;
    const char *entry = gtk_entry_get_text(GTK_ENTRY(GTK_COMBO(combo)->entry));
    g_free(C.typed);
    C.typed = g_strdup(entry ? entry : "");
    if (*C.typed) {
        if (placeCursor(C.typed, 0, 1))
            return;
        // C.typed stays set past this point, so the cursor goes to the typed host when its row
        // arrives.
        emptyList();
        sendXdmcp(XDMCP_QUERY, C.typed);
    } else if (fromEnter) {
        doConnect();
    }
}

// Shared by the Passive button, Escape and the window's close button, so each way of dismissing
// the chooser also tells the engine.
static void doPassive(void)
{
    sendXdmcp(XDMCP_PASSIVE, NULL);
    closeChooser();
}

// Only puts up the question. The answer arrives later as "notify_dlg_destroyed" on the given
// window and is handled in onChooserNotify or onQueryNotify.
static void endQuestion(GtkWidget *window, int depth)
{
    char *proxy = LAUNCHERgetProxyString();
    gchar *text = g_strdup_printf("%s %s", MSGtr(MESGWarnSessionEndConfirm), proxy ? proxy : "");
    // Released with free, unlike the GLib texts around it, which need g_free.
    free(proxy);
    // Suspend is offered only when both conditions hold; otherwise the second button is left out
    // by passing NULL.
    int own = LAUNCHERisMasterDesktop() && XDESKSETget()->SuspendResumeAllowed;
    GtkWidget *box = GuiMessage(window, depth, text, GUI_MSG_INFO, MSGtr("_OK"), own ? MSGtr("_Suspend") : NULL,
                                MSGtr("_Cancel"));
    g_free(text);
    ClientSettings *cs = SETTINGSgetSettings();
    // Makes Suspend the default button, so that Enter picks it. Without a settings record this is
    // the behaviour too.
    if (box && own && (!cs || cs->SuspendDefaultOnExit)) {
        GtkWidget *s = lookup_widget(box, "btnSecond");
        if (s) {
            GTK_WIDGET_SET_FLAGS(s, GTK_CAN_DEFAULT);
            gtk_widget_grab_default(s);
            gtk_widget_grab_focus(s);
        }
    }
    // The query dialog's handler doesn't compare the child, so only the chooser's question is
    // remembered.
    if (window == C.chooser)
        C.endQuestion = box;
}

static void onChooserNotify(GtkWidget *, gpointer child, gint code, gpointer)
{
    // The test for a non-null child matters: with no question open C.endQuestion is NULL, and a
    // NULL child would otherwise pass for its answer.
    if (child && child == C.endQuestion) {
        C.endQuestion = NULL;
        if (code == GUI_BTN_FIRST) {
            sendSimple(REQ_END_SESSION, 3);
            closeChooser();
        } else if (code == GUI_BTN_SECOND) {
            // The chooser closes at once only when the call returns 0. Otherwise it stays open,
            // and a later notification with code 0 closes it below. Any answer other than the
            // first two buttons keeps the chooser.
            if (!AskSuspendDescription(C.chooser, 1))
                closeChooser();
        }
        return;
    }
    if (code == 0)
        closeChooser();
}

// The codes are bound to the buttons in buildChooser; both places have to change together.
static void onChooserButton(GtkWidget *, gpointer code)
{
    switch (GPOINTER_TO_INT(code)) {
    case 0: doConnect(); break;
    case 1: doUpdate(); break;
    case 2: doPassive(); break;
    case 3: endQuestion(C.chooser, 2); break;
    case 4: doAdd(0); break;
    }
}

static void onRowActivated(GtkTreeView *v, GtkTreePath *path, GtkTreeViewColumn *, gpointer)
{
    // doConnect reads the cursor row and not the activated path, so the cursor has to be moved
    // there first.
    gtk_tree_view_set_cursor(v, path, NULL, FALSE);
    doConnect();
}

// Keeps Add usable only while there is text. C.chooser is NULL while closeChooser destroys the
// window, and the button is then not looked up.
static void onHostChanged(GtkEditable *e, gpointer)
{
    GtkWidget *add = C.chooser ? lookup_widget(C.chooser, "btnAddHost") : NULL;
    const char *t = gtk_entry_get_text(GTK_ENTRY(e));
    if (add)
        gtk_widget_set_sensitive(add, t && *t);
}

static void onHostActivate(GtkEntry *, gpointer)
{
    doAdd(1);
}

static gboolean onChooserKey(GtkWidget *, GdkEventKey *ev, gpointer)
{
    if (ev->keyval == GDK_Escape) {
        doPassive();
        return TRUE;
    }
    if (ev->keyval == GDK_F1) {
        on_Help(gtk_bin_get_child(GTK_BIN(C.chooser)), (gpointer) "Starting_in_XDMCPBroadcast_Start");
        return TRUE;
    }
    return FALSE;
}

static gboolean onChooserDelete(GtkWidget *, GdkEvent *, gpointer)
{
    doPassive();
    // Stops GTK's default handling, which would destroy the window that doPassive has already
    // destroyed.
    return TRUE;
}

// Runs both when closeChooser destroys the window and when the window goes with its owner. Sort
// order and host history are saved either way, so no caller has to do it.
static void onChooserDestroy(GtkWidget *w, gpointer)
{
    GtkTreeView *v = GTK_TREE_VIEW(lookup_widget(w, "hostListView"));
    gint column = 0;
    GtkSortType order = GTK_SORT_ASCENDING;
    // Gives FALSE when the list has no ordinary sort column, and the saved sort settings are then
    // kept.
    if (v && gtk_tree_sortable_get_sort_column_id(GTK_TREE_SORTABLE(gtk_tree_view_get_model(v)), &column, &order)) {
        ClientSettings *s = SETTINGSgetSettings();
        if (s) {
            s->xdmcpSortColumn = column >= 0 && column <= 2 ? column : 0;
            s->xdmcpSortDescending = order == GTK_SORT_DESCENDING;
        }
    }
    GtkWidget *combo = lookup_widget(w, "cmbHost");
    if (combo)
        GUIcacheHostCombo(combo, "XDMCP");
    if (C.chooser == w) {  // gone with its owner
        C.chooser = NULL;
        // closeChooser does this itself after its destroy call; here it also stops the timer,
        // which would otherwise outlive the window.
        forgetChooser();
        updateFullScreenFlag();
    }
}

// Brings the window forward once more after the delay. The id is zeroed so that stopTimer doesn't
// later remove a timeout that has already run.
static int representChooser(void *)
{
    if (C.chooser)
        gtk_window_present(GTK_WINDOW(C.chooser));
    C.timer = 0;
    return 0;
}

static GtkWidget *chooserButton(GtkWidget *top, const char *label, const char *stock, const char *name)
{
    GtkWidget *b = GTKcreateButtonWithIcon(label, gtk_image_new_from_stock(stock, GTK_ICON_SIZE_BUTTON), 1);
    GLADE_HOOKUP_OBJECT(top, b, name);
    return b;
}

// Uses the model column as sort id, which lets onChooserDestroy store the id and buildChooser
// restore it directly.
static void addColumn(GtkTreeView *v, const char *title, int col, int minWidth)
{
    GtkTreeViewColumn *c =
        gtk_tree_view_column_new_with_attributes(title, gtk_cell_renderer_text_new(), "text", col, NULL);
    gtk_tree_view_column_set_resizable(c, TRUE);
    gtk_tree_view_column_set_sort_column_id(c, col);
    gtk_tree_view_column_set_min_width(c, minWidth);
    gtk_tree_view_append_column(v, c);
}

// Builds the window without showing it or setting C.chooser. Handlers that use C.chooser therefore
// work only once show_xdmcp_hostlist has stored the result.
static GtkWidget *buildChooser(GtkWidget *owner)
{
    GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GLADE_HOOKUP_OBJECT(w, w, "xdmcpChooserDlg");
    gtk_container_set_border_width(GTK_CONTAINER(w), 10);
    // At least 900x600, or the screen less the window manager's frame when it is smaller.
    GdkScreen *screen = gtk_widget_get_screen(w);
    // On a 1024x600 screen this asks for 900x536: 1024 - 16 exceeds 900, while 600 - 64 is below
    // 600.
    gtk_widget_set_size_request(w, MIN(900, gdk_screen_get_width(screen) - 16),
                                MIN(600, gdk_screen_get_height(screen) - 64));
    gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER_ALWAYS);
    if (owner)
        gtk_window_set_transient_for(GTK_WINDOW(w), GTK_WINDOW(gtk_widget_get_toplevel(owner)));
    gtk_window_set_destroy_with_parent(GTK_WINDOW(w), TRUE);
    gtk_window_set_icon(GTK_WINDOW(w), GTKprogramIcon());
    char *proxy = LAUNCHERgetProxyString();
    gchar *safe = GTKsafeText(proxy ? proxy : "", 256);
    gchar *title = g_strdup_printf("%s - %s", MESGxdmcpChooser, safe);
    gtk_window_set_title(GTK_WINDOW(w), title);
    g_free(title);
    g_free(safe);
    free(proxy);

    GtkWidget *vbox = gtk_vbox_new(FALSE, 5);
    gtk_container_add(GTK_CONTAINER(w), vbox);
    GtkWidget *listBox = gtk_vbox_new(FALSE, 0);
    gtk_box_pack_start(GTK_BOX(vbox), listBox, TRUE, TRUE, 5);
    GtkWidget *scr = gtk_scrolled_window_new(NULL, NULL);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scr), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scr), GTK_SHADOW_IN);
    gtk_box_pack_start(GTK_BOX(listBox), scr, TRUE, TRUE, 5);
    GtkListStore *store = gtk_list_store_new(N_COLS, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
    ClientSettings *s = SETTINGSgetSettings();
    // A missing settings record or a column outside 0 to 2 falls back to sorting by host name.
    int column = s && s->xdmcpSortColumn >= 0 && s->xdmcpSortColumn <= 2 ? s->xdmcpSortColumn : 0;
    gtk_tree_sortable_set_sort_column_id(GTK_TREE_SORTABLE(store), column,
                                         s && s->xdmcpSortDescending ? GTK_SORT_DESCENDING : GTK_SORT_ASCENDING);
    GtkWidget *view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
    // The view holds its own reference, so the store now lives exactly as long as the view.
    g_object_unref(store);
    GLADE_HOOKUP_OBJECT(w, view, "hostListView");
    gtk_container_add(GTK_CONTAINER(scr), view);
    addColumn(GTK_TREE_VIEW(view), "Host Name", COL_NAME, 450);
    addColumn(GTK_TREE_VIEW(view), "IP Address", COL_ADDRESS, 120);
    addColumn(GTK_TREE_VIEW(view), "Status", COL_STATUS, 200);
    g_signal_connect(view, "row-activated", G_CALLBACK(onRowActivated), NULL);

    GtkWidget *row = gtk_hbox_new(FALSE, 5);
    gtk_box_pack_start(GTK_BOX(vbox), row, FALSE, FALSE, 0);
    GtkWidget *lbl = gtk_label_new_with_mnemonic("Ho_st:");
    gtk_box_pack_start(GTK_BOX(row), lbl, FALSE, FALSE, 0);
    GtkWidget *combo = gtk_combo_new();
    gtk_combo_set_use_arrows(GTK_COMBO(combo), TRUE);
    // Keeps the combo from popping up its list on Enter, which here means onHostActivate.
    gtk_combo_disable_activate(GTK_COMBO(combo));
    GLADE_HOOKUP_OBJECT(w, combo, "cmbHost");
    GtkWidget *entry = GTK_COMBO(combo)->entry;
    gtk_entry_set_max_length(GTK_ENTRY(entry), HOST_ENTRY_MAX);
    GLADE_HOOKUP_OBJECT(w, entry, "edtHost");
    gtk_label_set_mnemonic_widget(GTK_LABEL(lbl), entry);
    gtk_box_pack_start(GTK_BOX(row), combo, TRUE, TRUE, 5);
    GtkWidget *add = chooserButton(w, "_Add", GTK_STOCK_ADD, "btnAddHost");
    // The entry starts empty; from here on onHostChanged keeps the button in step with it.
    gtk_widget_set_sensitive(add, FALSE);
    gtk_box_pack_end(GTK_BOX(row), add, FALSE, FALSE, 0);
    g_signal_connect(add, "clicked", G_CALLBACK(onChooserButton), GINT_TO_POINTER(4));

    gtk_box_pack_start(GTK_BOX(vbox), gtk_hseparator_new(), FALSE, FALSE, 5);
    GtkWidget *buttons = gtk_hbox_new(FALSE, 5);
    gtk_box_pack_start(GTK_BOX(vbox), buttons, FALSE, FALSE, 0);
    GtkWidget *help = chooserButton(w, "_Help", GTK_STOCK_HELP, "btnHelp");
    GtkWidget *exitB = chooserButton(w, "_Exit", GTK_STOCK_QUIT, "btnExit");
    GtkWidget *passive = chooserButton(w, "_Passive", GTK_STOCK_CANCEL, "btnPassive");
    GtkWidget *update = chooserButton(w, "_Update", GTK_STOCK_REFRESH, "btnUpdate");
    GtkWidget *ok = chooserButton(w, "_OK", GTK_STOCK_OK, "btnOK");
    // Packing from the end puts the first button rightmost, so the row reads OK, Update, Passive,
    // Exit, Help from left to right.
    gtk_box_pack_end(GTK_BOX(buttons), help, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(buttons), exitB, FALSE, FALSE, 5);
    gtk_box_pack_end(GTK_BOX(buttons), passive, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(buttons), update, FALSE, FALSE, 5);
    gtk_box_pack_end(GTK_BOX(buttons), ok, FALSE, FALSE, 0);
    g_signal_connect(ok, "clicked", G_CALLBACK(onChooserButton), GINT_TO_POINTER(0));
    g_signal_connect(update, "clicked", G_CALLBACK(onChooserButton), GINT_TO_POINTER(1));
    g_signal_connect(passive, "clicked", G_CALLBACK(onChooserButton), GINT_TO_POINTER(2));
    g_signal_connect(exitB, "clicked", G_CALLBACK(onChooserButton), GINT_TO_POINTER(3));
    g_signal_connect(help, "clicked", G_CALLBACK(on_Help), (gpointer) "Starting_in_XDMCPBroadcast_Start");

    // Has to precede the connect below, because GObject can connect only to a signal that is
    // already registered.
    GUIregisterNotifySignal();
    g_signal_connect(w, "notify_dlg_destroyed", G_CALLBACK(onChooserNotify), NULL);
    g_signal_connect(w, "key-press-event", G_CALLBACK(onChooserKey), NULL);
    g_signal_connect(w, "delete-event", G_CALLBACK(onChooserDelete), NULL);
    g_signal_connect(w, "destroy", G_CALLBACK(onChooserDestroy), NULL);
    g_signal_connect(entry, "changed", G_CALLBACK(onHostChanged), NULL);
    g_signal_connect(entry, "activate", G_CALLBACK(onHostActivate), NULL);
    return w;
}

// With a NULL or empty host it only makes sure that the chooser exists. With a host it adds the
// row, raises the window and places the cursor again, so the wanted host gets selected whenever
// its report arrives.
GtkWidget *show_xdmcp_hostlist(GtkWidget *mainWindow, const char *host)
{
    // The first owner is kept until the chooser closes, even when later calls name another window.
    if (!C.owner)
        C.owner = mainWindow;
    int created = !C.chooser;
    if (C.chooser) {
        // Set again only when it changed: each setting is a property the window manager reads,
        // and a proxy may tell hosts thousands of times a second.
        GtkWindow *top = C.owner ? GTK_WINDOW(gtk_widget_get_toplevel(C.owner)) : NULL;
        if (top && gtk_window_get_transient_for(GTK_WINDOW(C.chooser)) != top)
            gtk_window_set_transient_for(GTK_WINDOW(C.chooser), top);
    } else {
        C.chooser = buildChooser(C.owner);
        // Comes after C.chooser is set, so that a "changed" signal caused by the filling finds the
        // Add button.
        GUIpopulateHostCombo(lookup_widget(C.chooser, "cmbHost"), "XDMCP");
        g_free(C.chosen);
        C.chosen = GUIgetLastChoosenHost("XDMCP");
        gtk_widget_show_all(C.chooser);
        GTKwindowMoveToCenter(C.chooser);
    }
    updateFullScreenFlag();
    if (created)
        sendSimple(REQ_DIALOG_SHOWN, 0);  // a full-screen session steps back for it
    if (!host || !*host)
        return C.chooser;
    char *name, *address, *status;
    XDMCPsplitHostText(host, &name, &address, &status);
    // cells are shown as plain text; the row goes back to the proxy in the host row form
    gchar *text = g_strdup_printf("%s  (%s)  (%s)", name, address, status);
    // Only these altered copies are displayed; text keeps the parts as split, for comparing and
    // sending.
    gchar *sn = GTKsafeText(name, 0), *sa = GTKsafeText(address, 0), *ss = GTKsafeText(status, 0);
    GtkListStore *store = GTK_LIST_STORE(gtk_tree_view_get_model(hostList()));
    GtkTreeIter it;
    // A host told again takes its row, and the list is bounded: a proxy repeating itself (or
    // naming ever new hosts) never grows the chooser without end.
    gboolean listed = FALSE;
    int rows = 0;
    gboolean more = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(store), &it);
    while (more) {
        gchar *shown = NULL;
        gtk_tree_model_get(GTK_TREE_MODEL(store), &it, COL_TEXT, &shown, -1);
        // Name, address and status must all be equal, so a host reported with a different status
        // gets a row of its own.
        listed = shown && strcmp(shown, text) == 0;
        g_free(shown);
        if (listed)
            break;
        rows++;
        more = gtk_tree_model_iter_next(GTK_TREE_MODEL(store), &it);
    }
    // Once 512 rows are there, a new host is dropped, while a repeat still finds its row.
    gboolean added = !listed && rows < XDMCP_HOSTS_MAX;
    if (added)
        gtk_list_store_append(store, &it);
    // After a match the iterator still points at the row found, and after an append at the new
    // one, so one call serves both.
    if (listed || added)
        gtk_list_store_set(store, &it, COL_NAME, sn, COL_ADDRESS, sa, COL_STATUS, ss, COL_TEXT, text, -1);
    g_free(sn);
    g_free(sa);
    g_free(ss);
    g_free(text);
    g_free(name);
    g_free(address);
    g_free(status);
    // A repeated or dropped host must not raise the window or move the cursor while the user is
    // working in it.
    if (!added && !created)
        return C.chooser;  // nothing new to show
    gtk_window_present(GTK_WINDOW(C.chooser));
    // The typed host goes first, then the remembered one; the empty text selects the first row. If
    // the wanted host isn't listed yet, the first row is used until it is.
    const char *want = C.typed ? C.typed : C.chosen ? C.chosen : "";
    placeCursor(want, 1, C.typed != NULL);
    // Restarted for each added host, so a burst of reports leads to one extra raise, 2000 ms after
    // the last of them.
    stopTimer(&C.timer);
    C.timer = tvmTimeoutAdd(2000, representChooser, NULL);
    return C.chooser;
}

GtkWidget *getXdmcpDlg(void)
{
    return C.chooser;
}

void destroy_xdmcp_hostlist(void)
{
    closeChooser();
}

// ---- query dialog ----

static char *trimmedEntry(void)
{
    GtkWidget *e = lookup_widget(Q.dialog, "edtHost");
    return g_strstrip(g_strdup(e ? gtk_entry_get_text(GTK_ENTRY(e)) : ""));
}

// Uses neither argument, which lets RunXDMCPQueryDlg call it directly for the initial state. An
// entry with only spaces counts as empty.
static void onQueryChanged(GtkEditable *, gpointer)
{
    char *t = trimmedEntry();
    GtkWidget *ok = lookup_widget(Q.dialog, "btnOK");
    if (ok)
        gtk_widget_set_sensitive(ok, *t != 0);
    g_free(t);
}

// A move of the user's: a click, or a key other than Tab (the list sets its cursor on the first
// row itself when Tab gives it the focus, and that must not replace the host shown).
static int userMovedCursor(void)
{
    // Returns a copy that has to be freed, or NULL outside event handling; a cursor set by code at
    // such a time doesn't count as the user's.
    GdkEvent *e = gtk_get_current_event();
    int user = 0;
    if (e && (e->type == GDK_BUTTON_PRESS || e->type == GDK_2BUTTON_PRESS))
        user = 1;
    else if (e && e->type == GDK_KEY_PRESS)
        user = e->key.keyval != GDK_Tab && e->key.keyval != GDK_ISO_Left_Tab && e->key.keyval != GDK_KP_Tab;
    if (e)
        gdk_event_free(e);
    return user;
}

// Copies the picked history row into the entry. That also sets off onQueryChanged, and queryOk
// then sends the row's text unless it equals the offered one.
static void onQueryCursor(GtkTreeView *v, gpointer)
{
    if (!userMovedCursor())
        return;
    GtkTreePath *p = NULL;
    gtk_tree_view_get_cursor(v, &p, NULL);
    if (!p)
        return;
    GtkTreeModel *m = gtk_tree_view_get_model(v);
    GtkTreeIter it;
    if (gtk_tree_model_get_iter(m, &it, p)) {
        gchar *t = NULL;
        gtk_tree_model_get(m, &it, 0, &t, -1);
        gtk_entry_set_text(GTK_ENTRY(lookup_widget(Q.dialog, "edtHost")), t ? t : "");
        g_free(t);
    }
    gtk_tree_path_free(p);
}

// Sends the host, puts it at the top of the history and records it in the session settings. The
// dialog is destroyed last, because the entry, the list and Q.given are all needed before that.
static void queryOk(void)
{
    char *t = trimmedEntry();
    if (!*t) {
        g_free(t);
        return;
    }
    GtkWidget *e = lookup_widget(Q.dialog, "edtHost");
    // The untouched entry stands for the original bytes, which its displayed form may not
    // preserve. The history below stores the displayed form in either case.
    gchar *sent = Q.givenShown && e && !strcmp(gtk_entry_get_text(GTK_ENTRY(e)), Q.givenShown)
                      ? g_strstrip(g_strdup(Q.given))
                      : g_strdup(t);
    GtkTreeView *v = GTK_TREE_VIEW(lookup_widget(Q.dialog, "treeviewList"));
    GtkListStore *store = GTK_LIST_STORE(gtk_tree_view_get_model(v));
    GtkTreeIter it;
    // Removes an equal row before the insert, so a host used again moves to the top and is listed
    // once.
    for (gboolean ok = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(store), &it); ok;
         ok = gtk_tree_model_iter_next(GTK_TREE_MODEL(store), &it)) {
        gchar *row = NULL;
        gtk_tree_model_get(GTK_TREE_MODEL(store), &it, 0, &row, -1);
        int same = row && !strcmp(row, t);
        g_free(row);
        if (same) {
            gtk_list_store_remove(store, &it);
            break;
        }
    }
    gtk_list_store_insert(store, &it, 0);
    gtk_list_store_set(store, &it, 0, t, -1);
    sendXdmcp(XDMCP_QUERY_HOST, sent);
    XdesksetRecord *x = XDESKSETget();
    // The precision limits how much of the host is copied and the buffer size cuts it further if
    // needed; the result is terminated either way.
    snprintf(x->XdmcpQueryHost, sizeof x->XdmcpQueryHost, "%.*s", (int)QUERY_HOST_MAX, sent);
    g_free(sent);
    g_free(t);
    gtk_widget_destroy(Q.dialog);
}

static void queryPassive(void)
{
    sendXdmcp(XDMCP_PASSIVE, NULL);
    gtk_widget_destroy(Q.dialog);
}

// Acts on the code alone, whichever child it came from, and leaves the dialog open.
static void onQueryNotify(GtkWidget *, gpointer, gint code, gpointer)
{
    if (code == GUI_BTN_FIRST)
        sendSimple(REQ_END_SESSION, 3);
    else if (code == GUI_BTN_SECOND)
        AskSuspendDescription(Q.dialog, 1);
}

// The codes are bound to the buttons in RunXDMCPQueryDlg.
static void onQueryButton(GtkWidget *, gpointer code)
{
    if (!Q.dialog)
        return;
    switch (GPOINTER_TO_INT(code)) {
    case 0: queryOk(); break;
    case 1: queryPassive(); break;
    case 2: endQuestion(Q.dialog, 2); break;
    }
}

static int representQuery(void *)
{
    if (Q.dialog)
        gtk_window_present(GTK_WINDOW(Q.dialog));
    Q.timer = 0;
    return 0;
}

// The one place where the query state is reset, however the window came to be destroyed. Clearing
// Q.dialog lets the next call build a new dialog, and it has to happen before the flag is derived
// from it.
static void onQueryDestroy(GtkWidget *w, gpointer)
{
    GtkWidget *v = lookup_widget(w, "treeviewList");
    // Saves the history from the list itself, including the row that queryOk has just put on top.
    if (v)
        GUIcacheHostlist(GTK_TREE_VIEW(v), "XDMCP_QUERY");
    stopTimer(&Q.timer);
    g_free(Q.given);
    g_free(Q.givenShown);
    Q.given = Q.givenShown = NULL;
    Q.dialog = NULL;
    Q.parent = NULL;
    updateFullScreenFlag();
    sendSimple(REQ_FOCUS, 0);
}

static GtkWidget *queryButton(GtkWidget *top, const char *label, const char *stock, const char *suffix)
{
    return GTKimageButton(top, label, stock, suffix);
}

// Returns as soon as the dialog is shown; the choice goes out later as a request. If a dialog is
// already open it is returned unchanged and the new host is ignored. The second parameter isn't
// used.
GtkWidget *RunXDMCPQueryDlg(GtkWidget *parent, int, const char *host)
{
    if (Q.dialog)
        return Q.dialog;
    Q.parent = parent;
    GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    Q.dialog = w;
    updateFullScreenFlag();
    GLADE_HOOKUP_OBJECT(w, w, "XDMCPQueryDlg");
    gtk_container_set_border_width(GTK_CONTAINER(w), 7);
    gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_window_set_default_size(GTK_WINDOW(w), 450, 200);
    GdkGeometry g;
    memset(&g, 0, sizeof g);
    g.max_width = 600;
    g.max_height = 500;
    // Only the maximum size is flagged, so the zeroed fields of the structure are not applied.
    gtk_window_set_geometry_hints(GTK_WINDOW(w), NULL, &g, GDK_HINT_MAX_SIZE);
    gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(w), TRUE);
    gtk_window_set_modal(GTK_WINDOW(w), TRUE);
    GtkWidget *top = parent ? gtk_widget_get_toplevel(parent) : NULL;
    // For a widget that isn't inside a window, the topmost ancestor is no GtkWindow and can't
    // serve as the parent.
    if (top && GTK_IS_WINDOW(top)) {
        gtk_window_set_transient_for(GTK_WINDOW(w), GTK_WINDOW(top));
        GdkPixbuf *icon = gtk_window_get_icon(GTK_WINDOW(top));
        if (icon)
            gtk_window_set_icon(GTK_WINDOW(w), icon);
    }
    char *proxy = LAUNCHERgetProxyString();
    gchar *safe = GTKsafeText(proxy ? proxy : "", 256);
    gchar *title = g_strdup_printf("XDMCP Query/Indirect - %s", safe);
    gtk_window_set_title(GTK_WINDOW(w), title);
    g_free(title);
    g_free(safe);
    free(proxy);

    GtkWidget *vbx = gtk_vbox_new(FALSE, 7);
    GLADE_HOOKUP_OBJECT(w, vbx, "vbxDlg");
    gtk_container_add(GTK_CONTAINER(w), vbx);
    GtkWidget *tbl = gtk_table_new(2, 2, FALSE);
    gtk_table_set_row_spacings(GTK_TABLE(tbl), 1);
    gtk_table_set_col_spacings(GTK_TABLE(tbl), 7);
    GLADE_HOOKUP_OBJECT(w, tbl, "tblHost");
    gtk_box_pack_start(GTK_BOX(vbx), tbl, TRUE, TRUE, 0);
    GtkWidget *lbl = gtk_label_new_with_mnemonic(MSGtr("H_ost:"));
    gtk_misc_set_alignment(GTK_MISC(lbl), 0, 0.5);
    GLADE_HOOKUP_OBJECT(w, lbl, "lblPrompt");
    gtk_table_attach(GTK_TABLE(tbl), lbl, 0, 1, 0, 1, GTK_FILL, GTK_FILL, 0, 0);
    GtkWidget *edt = gtk_entry_new();
    // Enter in the entry presses the default button, which is why OK is made the window's default
    // further down.
    gtk_entry_set_activates_default(GTK_ENTRY(edt), TRUE);
    GLADE_HOOKUP_OBJECT(w, edt, "edtHost");
    gtk_label_set_mnemonic_widget(GTK_LABEL(lbl), edt);
    gtk_table_attach(GTK_TABLE(tbl), edt, 1, 2, 0, 1, (GtkAttachOptions)(GTK_EXPAND | GTK_FILL), GTK_FILL, 0, 0);
    GtkWidget *scr = gtk_scrolled_window_new(NULL, NULL);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scr), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scr), GTK_SHADOW_IN);
    GLADE_HOOKUP_OBJECT(w, scr, "scrList");
    gtk_table_attach(GTK_TABLE(tbl), scr, 1, 2, 1, 2, (GtkAttachOptions)(GTK_EXPAND | GTK_FILL),
                     (GtkAttachOptions)(GTK_EXPAND | GTK_FILL), 0, 0);
    GtkListStore *store = gtk_list_store_new(1, G_TYPE_STRING);
    GtkWidget *view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
    g_object_unref(store);
    gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(view), FALSE);
    gtk_tree_view_set_enable_search(GTK_TREE_VIEW(view), FALSE);
    GtkTreeViewColumn *c = gtk_tree_view_column_new_with_attributes("", gtk_cell_renderer_text_new(), "text", 0, NULL);
    gtk_tree_view_column_set_sort_column_id(c, 0);
    gtk_tree_view_append_column(GTK_TREE_VIEW(view), c);
    GLADE_HOOKUP_OBJECT(w, view, "treeviewList");
    gtk_container_add(GTK_CONTAINER(scr), view);
    // Has to be filled before the entry is set up, which may take its text from the first row.
    GUIpopulateHostlist(GTK_TREE_VIEW(view), "XDMCP_QUERY");

    GtkWidget *box = gtk_hbutton_box_new();
    gtk_button_box_set_layout(GTK_BUTTON_BOX(box), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(box), 7);
    GLADE_HOOKUP_OBJECT(w, box, "hbxButton");
    gtk_box_pack_start(GTK_BOX(vbx), box, FALSE, FALSE, 0);
    GtkWidget *ok = queryButton(w, N_("OK"), GTK_STOCK_OK, "OK");
    GtkWidget *passive = queryButton(w, N_("_Passive"), GTK_STOCK_CANCEL, "Passive");
    GtkWidget *exitB = queryButton(w, N_("_Exit"), GTK_STOCK_QUIT, "Exit");
    GtkWidget *help = queryButton(w, N_("_Help"), GTK_STOCK_HELP, "Help");
    GtkWidget *row[] = {ok, passive, exitB, help};
    for (GtkWidget *b : row)
        gtk_container_add(GTK_CONTAINER(box), b);
    GTK_WIDGET_SET_FLAGS(ok, GTK_CAN_DEFAULT);
    gtk_window_set_default(GTK_WINDOW(w), ok);
    g_signal_connect(ok, "clicked", G_CALLBACK(onQueryButton), GINT_TO_POINTER(0));
    g_signal_connect(passive, "clicked", G_CALLBACK(onQueryButton), GINT_TO_POINTER(1));
    g_signal_connect(exitB, "clicked", G_CALLBACK(onQueryButton), GINT_TO_POINTER(2));
    g_signal_connect(help, "clicked", G_CALLBACK(on_Help), (gpointer) "xdmcpqueryindirectdb");

    // Both forms of an offered host are kept, so that queryOk can send the original when the entry
    // is left alone.
    if (host && *host) {
        Q.given = g_strdup(host);
        Q.givenShown = GTKsafeText(host, 0);
        gtk_entry_set_text(GTK_ENTRY(edt), Q.givenShown);
    } else {
        GtkTreeIter it;
        // Without an offered host the first history row is proposed, which is the most recent one
        // since queryOk inserts at the top. With an empty history the entry stays blank.
        if (gtk_tree_model_get_iter_first(GTK_TREE_MODEL(store), &it)) {
            GtkTreePath *first = gtk_tree_path_new_first();
            gtk_tree_view_set_cursor(GTK_TREE_VIEW(view), first, NULL, FALSE);
            gtk_tree_path_free(first);
            gchar *t = NULL;
            gtk_tree_model_get(GTK_TREE_MODEL(store), &it, 0, &t, -1);
            gtk_entry_set_text(GTK_ENTRY(edt), t ? t : "");
            g_free(t);
        }
    }
    // Connected only after the initial cursor and text are set, so the setup doesn't trigger the
    // handlers. For that reason onQueryChanged is called by hand below to give OK its first state.
    g_signal_connect(view, "cursor-changed", G_CALLBACK(onQueryCursor), NULL);
    g_signal_connect(edt, "changed", G_CALLBACK(onQueryChanged), NULL);
    GUIregisterNotifySignal();
    g_signal_connect(w, "notify_dlg_destroyed", G_CALLBACK(onQueryNotify), NULL);
    g_signal_connect(w, "destroy", G_CALLBACK(onQueryDestroy), NULL);
    onQueryChanged(NULL, NULL);
    gtk_widget_show_all(w);
    gtk_window_present(GTK_WINDOW(w));
    sendSimple(REQ_DIALOG_SHOWN, 0);  // a full-screen session steps back for it
    // Raises the dialog once more after 2000 ms; onQueryDestroy cancels this if the dialog closes
    // earlier.
    Q.timer = tvmTimeoutAdd(2000, representQuery, NULL);
    return w;
}
