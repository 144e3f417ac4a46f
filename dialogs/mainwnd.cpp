// The session's main window: its menu bar, the engine monitor that turns the engine's signals
// into dialogs, titles and settings, and the handlers that own the session's end.
#include "dialogs/gui.h"
#include "dialogs/sessionhold.h"
#include "dialogs/spoolfiles.h"
#include "dialogs/xdmcp.h"

#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>

#include "dix/enginemsg.h"
#include "dix/display.h"
#include "dix/leanx/session.h"
#include "dix/sessionconfig.h"
#include "engine/engine.h"
#include "engine/engine_queue.h"
#include "foundation/plist.h"
#include "foundation/strutil.h"
#include "session/config.h"
#include "session/connection.h"
#include "session/log.h"
#include "session/messages.h"
#include "session/program.h"
#include "session/settings.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/upcalls.h"
#include "session/utils.h"
#include "session/xdeskset.h"
#include "src/config.h"
#include "src/proxy.h"
#include "src/query.h"
#include "src/spool.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Runs one main window at a time, with its state in file statics and a MainWindowState on
// launchMainWnd's stack. RunMain builds the window, launchMainWnd connects the handlers and runs
// the loop, and a 100 ms timer lets engine_monitor take the engine's signals. A signal is
// dispatched through kSignalTable at once or queued in s_later for an idle callback; several are
// re-emitted as GTK signals on the window. An open question is kept as pendingKind and
// pendingDialog until onNotify gets its answer. A quit passes through onQuit, destroyMain and
// onMainDestroy, which ends the loop.
uint32_t xidMainWnd;
uint32_t xidMainWndParent;

uint32_t getMainWndXID(void)
{
    // Pairs with the release stores in launchMainWnd and onMainDestroy: a thread that reads the
    // new id also sees what was stored before it, xidMainWndParent included.
    return __atomic_load_n(&xidMainWnd, __ATOMIC_ACQUIRE);
}

// Names the question or window held in the pending slot, so that onNotify knows what an answer
// means. PEND_NONE has to stay 0, because launchMainWnd clears the state with memset.
// GUImainPendingKind hands these numbers out unchanged.
enum {
    PEND_NONE = 0,
    PEND_CLOSE = 1,
    PEND_XRUNSPEC_MANAGER = 2,
    PEND_XRUNSPEC = 3,
    PEND_XDESKSET = 4,
    PEND_SHARE_LIST = 5,
    PEND_PROXY_FILES = 6,
    PEND_SERVER_FILES = 7,
    PEND_RESET = 8,
    PEND_JOIN = 9,
    PEND_SUSPEND = 10,
    PEND_MESSAGE = 11,
    PEND_LAST_MESSAGE = 12,
};

// Texts from the proxy are cut here, on a character boundary.
enum { PEER_TEXT_MAX = 4096, CLOSE_TEXT_MAX = 1023, TITLE_MAX = 1023 };

// Lives on launchMainWnd's stack and is passed to the handlers as their data, so its address is
// good only while that function runs. s_state points to it for code that gets no handler data.
struct MainWindowState {
    TvmConnection *connection;
    int pendingKind;
    // Borrowed: no reference is held. onNotify accepts an answer only from this dialog.
    GtkWidget *pendingDialog;
    // Stays 0 until onQuit makes it 3 or 6; launchMainWnd returns it.
    int quitResult;
    // The grab state last agreed with the engine; onGrabToggled compares against it to tell a
    // user's click from an echo of onToken.
    int grabInput;
    // Owned malloc'd text of the newest join request, freed when it is replaced, when it is
    // answered and when the window ends.
    char *shareRequest;
};

// Holds a reference from launch until the loop has ended, so it stays a valid pointer even after
// the window was destroyed.
static GtkWidget *s_main;
static MainWindowState *s_state;
static GMainLoop *s_loop;
// Set once the session's end or the loss of its connection is known. It silences
// warnConnectionToPMLost, suppresses the reset question after an Xdeskset change and turns an
// accepted reset into a quit. launchMainWnd clears it for the next window.
static int s_lost;
// Source id of the queued destroyMain, 0 when none is queued, so that two quits do not queue two
// destroys.
static guint s_destroyIdle;
// The proxy's messages share one box while it is open; the merged messages not yet counted on one.
static GtkWidget *s_msgBox;
static unsigned s_msgMore;
// Set while a message is shown without its waiting box (one of its kind already waits).
static int s_modeless;
static int laterHasEnd(void);
// Set when destroyMain ran while an end message was still unread; runLater then queues the destroy
// again once that message is gone.
static int s_destroyAfterEnd;

GtkWidget *GUIgetMainWindow(void)
{
    return s_main;
}

int GUImainPendingKind(GtkWidget **dialog)
{
    if (dialog)
        *dialog = s_state ? s_state->pendingDialog : NULL;
    return s_state ? s_state->pendingKind : 0;
}

static void resetPending(MainWindowState *st)
{
    st->pendingKind = PEND_NONE;
    st->pendingDialog = NULL;
}

// A command whose window did not open leaves nothing pending.
static void pendingOpened(MainWindowState *st, GtkWidget *window)
{
    st->pendingDialog = window;
    if (!window)
        resetPending(st);
}

static void notifyEngine(int type, intptr_t argument)
{
    EngineRequest r;
    // Zeroed so that the fields a request type does not use go out as 0 and not as stack contents.
    memset(&r, 0, sizeof r);
    r.type = type;
    r.argument = argument;
    engine_notify(&r);
}

static GtkWidget *item(const char *name)
{
    return s_main ? lookup_widget(s_main, name) : NULL;
}

static void setSensitive(const char *name, int on)
{
    GtkWidget *w = item(name);
    if (w)
        gtk_widget_set_sensitive(w, on ? TRUE : FALSE);
}

// The desktop title as shown: valid UTF-8, bounded.
static gchar *desktopTitle(void)
{
    char *t = LAUNCHERgetDesktopTitle();
    if (!t)
        return NULL;
    // Two allocators meet here: the launcher's title is released with free, the shown copy with
    // g_free, and callers must use g_free on the result.
    gchar *shown = GTKsafeText(t, TITLE_MAX);
    free(t);
    return shown;
}

static void setTitleTagged(const char *tag)
{
    gchar *title = desktopTitle();
    // Tag T and title D give " [T]  D"; a NULL tag gives the bare title, and a missing title
    // counts as empty.
    gchar *text = tag ? g_strdup_printf(" [%s]  %s", tag, title ? title : "") : g_strdup(title ? title : "");
    // Set only when it changes: each setting is a property the window manager reads, and a
    // proxy may send the states behind it thousands of times a second.
    const char *now = s_main ? gtk_window_get_title(GTK_WINDOW(s_main)) : NULL;
    if (s_main && text && (!now || strcmp(now, text)))
        gtk_window_set_title(GTK_WINDOW(s_main), text);
    g_free(text);
    g_free(title);
}

// ---- menu bar ----

namespace {

// One row of the menu table. The names are keys for lookup_widget, used by the table itself, by
// connectCommands and by the code that enables items, so renaming one means changing those too.
struct MenuRow {
    const char *menu;  // registered name of the submenu it goes in; NULL: the menu bar
    const char *label;
    const char *name;
    const char *submenu;  // for items that open a submenu
    int kind;             // 0 plain, 1 check, 2 image, 3 separator
    const char *stock;
    const char *image;
};

}  // namespace

// Order matters: a row is added to the submenu it names, which must already be registered, so the
// row that creates a submenu stands before the rows inside it. For example mniShare creates
// mnuShare and itmShareEnable follows.
static const MenuRow kMenu[] = {
    {NULL, N_("_File"), "mniFile", "mnuFile", 0, NULL, NULL},
    {"mnuFile", N_("View _Log"), "mniLog", "mnuLog", 0, NULL, NULL},
    {"mnuLog", N_("_Client Log"), "itmClientLog", NULL, 0, NULL, NULL},
    {"mnuLog", N_("_Proxy Log"), "itmProxyLog", NULL, 0, NULL, NULL},
    {"mnuFile", NULL, "sepFile", NULL, 3, NULL, NULL},
    {"mnuFile", N_("_Proxy Files..."), "itmProxyFiles", NULL, 0, NULL, NULL},
    {"mnuFile", N_("_Server Files..."), "itmServerFiles", NULL, 0, NULL, NULL},
    {"mnuFile", NULL, "sepQuit", NULL, 3, NULL, NULL},
    {"mnuFile", N_("E_xit"), "itmQuit", NULL, 2, GTK_STOCK_QUIT, "imgQuit"},
    {NULL, N_("Sess_ion"), "mniSession", "mnuSession", 0, NULL, NULL},
    {"mnuSession", N_("_Suspend"), "itmSuspend", NULL, 0, NULL, NULL},
    {"mnuSession", N_("S_hare"), "mniShare", "mnuShare", 0, NULL, NULL},
    {"mnuShare", N_("_Enable"), "itmShareEnable", NULL, 1, NULL, NULL},
    {"mnuShare", N_("_Grab Input"), "itmShareGrab", NULL, 1, NULL, NULL},
    {"mnuShare", N_("Manage Share _List..."), "itmShareEdit", NULL, 0, NULL, NULL},
    {NULL, N_("_Tools"), "mniTools", "mnuTools", 0, NULL, NULL},
    {"mnuTools", N_("_Xdeskset..."), "itmXdeskset", NULL, 0, NULL, NULL},
    {"mnuTools", N_("Xrunspec _Manager..."), "itmXrunspec", NULL, 0, NULL, NULL},
    {"mnuTools", N_("_New X Application..."), "itmNewXApp", NULL, 0, NULL, NULL},
    {"mnuTools", NULL, "sepTools", NULL, 3, NULL, NULL},
    {"mnuTools", N_("Start _Trace"), "itmTrace", NULL, 0, NULL, NULL},
    {"mnuTools", N_("Insert Trace _Comment..."), "itmTraceComment", NULL, 0, NULL, NULL},
    {"mnuTools", NULL, "sepTrace", NULL, 3, NULL, NULL},
    {"mnuTools", N_("X Server _Reset"), "itmXReset", NULL, 0, NULL, NULL},
    {NULL, N_("_Help"), "mniHelp", "mnuHelp", 0, NULL, NULL},
    {"mnuHelp", N_("_Contents"), "itmHelp", NULL, 2, GTK_STOCK_HELP, "imgHelp"},
    {"mnuHelp", NULL, "sepManager", NULL, 3, NULL, NULL},
    {"mnuHelp", N_("_About Tolvar Vimora Client..."), "itmAbout", NULL, 0, NULL, NULL},
};

static GtkWidget *buildMenuBar(GtkWidget *window, GtkAccelGroup *accel)
{
    GtkWidget *bar = gtk_menu_bar_new();
    GLADE_HOOKUP_OBJECT(window, bar, "mnbMain");
    for (const MenuRow &r : kMenu) {
        GtkWidget *w;
        switch (r.kind) {
        case 1:
            w = gtk_check_menu_item_new_with_mnemonic(MSGtr(r.label));
            break;
        case 2: {
            w = gtk_image_menu_item_new_with_mnemonic(MSGtr(r.label));
            GtkWidget *img = gtk_image_new_from_stock(r.stock, GTK_ICON_SIZE_MENU);
            gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(w), img);
            GTKhookupObject(window, img, r.image);
            break;
        }
        case 3:
            w = gtk_separator_menu_item_new();
            gtk_widget_set_sensitive(w, FALSE);
            break;
        default:
            w = gtk_menu_item_new_with_mnemonic(MSGtr(r.label));
            break;
        }
        // Finds the submenu that an earlier row registered; rows without a menu name go straight
        // into the bar.
        GtkWidget *into = r.menu ? lookup_widget(window, r.menu) : bar;
        gtk_container_add(GTK_CONTAINER(into), w);
        GTKhookupObject(window, w, r.name);
        if (r.submenu) {
            GtkWidget *sub = gtk_menu_new();
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
            GTKhookupObject(window, sub, r.submenu);
        }
    }
    gtk_widget_add_accelerator(lookup_widget(window, "itmHelp"), "activate", accel, GDK_F1, (GdkModifierType)0,
                               GTK_ACCEL_VISIBLE);
    // onClientLog tests the same setting again, because the item's state is set just once, here.
    gtk_widget_set_sensitive(lookup_widget(window, "itmClientLog"), CONFIGisLoggingEnabled() ? TRUE : FALSE);
    return bar;
}

// ---- the GUI signals ----

static void registerSignals(void)
{
    // The signals are added to the GtkWindow class, which outlives any one window. RunMain can be
    // called again, and a name can be registered only once per type, hence the lookup first. Those
    // with a parameter carry a plain pointer that is valid during the emission.
    static const struct {
        const char *name;
        int params;
    } kSignals[] = {
        {"session_close", 0}, {"popup_message", 1},       {"show_xdmcp", 1}, {"session_confirm", 1},
        {"join_shared_confirm", 1}, {"gui_token", 1}, {"gui_quit", 1},
    };
    GType type = GTK_TYPE_WINDOW;
    for (const auto &s : kSignals) {
        if (g_signal_lookup(s.name, type))
            continue;
        if (s.params)
            g_signal_new(s.name, type, (GSignalFlags)(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION), 0, NULL, NULL, NULL,
                         G_TYPE_NONE, 1, G_TYPE_POINTER);
        else
            g_signal_new(s.name, type, (GSignalFlags)(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION), 0, NULL, NULL, NULL,
                         G_TYPE_NONE, 0);
    }
    GUIregisterNotifySignal();
}

// ---- quit ----

static gboolean destroyMain(gpointer)
{
    // Cleared first because returning FALSE removes this source; a stale id would later be passed
    // to g_source_remove.
    s_destroyIdle = 0;
    // The box of the message that ended the session is the end's own notice: it is read first.
    if (laterHasEnd()) {
        s_destroyAfterEnd = 1;
        return FALSE;
    }
    if (s_main)
        gtk_widget_destroy(s_main);
    return FALSE;
}

// Tells of the lost connection unless a proxy message already holds the pending slot: deferSignal
// records the message that ended the session there, and the user needs no second notice.
static void showLost(MainWindowState *st)
{
    const char *text = MSGtr(MSGErrLostProxy);
    if (!*text || st->pendingKind == PEND_MESSAGE)
        return;
    ShowErrorMessage(s_main, 0, text);
}

// Ends the session on the GUI side: it fixes the result, tells of a lost link, cleans the caches,
// saves geometry and queues the window's destruction. The signal is NULL when it is called from
// onResetAnswer, which is treated as a lost connection.
static void onQuit(GtkWidget *, gpointer signal, gpointer data)
{
    MainWindowState *st = (MainWindowState *)data;
    const EngineSignal *sig = (const EngineSignal *)signal;
    s_lost = 1;
    // A 6 from an earlier quit is kept, so a second quit cannot turn a failed negotiation into a
    // normal end.
    if (st->quitResult != 6)
        st->quitResult = 3;
    if (sig) {
        // A broken link is reported only if connection_reconnect returns 0.
        if (sig->word[0] == ABORT_LINK && !connection_reconnect())
            showLost(st);
        else if (sig->word[0] == 3)
            st->quitResult = 6;
    } else {
        showLost(st);
    }
    const XdesksetRecord *x = XDESKSETget();
    if (x->ClearCache && checkForAnotherInstance(NULL, 0) == 1)
        UTILScleanupFonts();
    engine_cleanup_cached_files(CONFIGgetUserTVMVerDir(), x->ClearCache);
    if (sig && effectiveSingleWindowMode())
        AdaptorSaveGeometry(sig);
    // Geometry has to be read while the window still exists, so it comes before the destroy is
    // queued.
    if (s_main)
        GUIsaveGeometry(s_main, "MAINDLG");
    // The destroy waits for an idle callback because this code usually runs inside an emission on
    // the very window it would destroy. The delay also lets destroyMain check for an end message
    // that is still waiting.
    if (!s_destroyIdle)
        s_destroyIdle = g_idle_add(destroyMain, NULL);
}

// ---- close and suspend ----

static void onSessionClose(GtkWidget *, gpointer data)
{
    MainWindowState *st = (MainWindowState *)data;
    const XdesksetRecord *x = XDESKSETget();
    int own = LAUNCHERisMasterDesktop();
    int offered = own && x->SuspendResumeAllowed;
    if (offered && x->SuspendOnExit) {
        AskSuspendDescription(s_main, 1);
        return;
    }
    // A second close request brings the open question forward instead of stacking another box.
    if (st->pendingKind == PEND_CLOSE && st->pendingDialog) {
        GTKpresentAgain(st->pendingDialog);
        return;
    }
    char *proxy = LAUNCHERgetProxyString();
    gchar *text = g_strdup_printf("%s %s", MSGtr(own ? MESGWarnSessionEndConfirm : MESGWarnSharingEndConfirm),
                                  proxy ? proxy : "");
    free(proxy);
    gchar *cut = GTKsafeText(text, CLOSE_TEXT_MAX);
    g_free(text);
    st->pendingKind = PEND_CLOSE;
    GtkWidget *box = GuiMessage(s_main, 0, cut, GUI_MSG_INFO, MSGtr("_OK"), offered ? MSGtr("_Suspend") : NULL,
                                MSGtr("_Cancel"));
    g_free(cut);
    st->pendingDialog = box;
    if (!box) {
        resetPending(st);
        return;
    }
    const ClientSettings *cs = SETTINGSgetSettings();
    // The default is Cancel, the third button, so a stray Enter does not end the session. It moves
    // to Suspend only if that button is offered and SuspendDefaultOnExit is set. With offered 1
    // and the setting 0, btnThird gets the focus.
    GtkWidget *focus = lookup_widget(box, offered && cs && cs->SuspendDefaultOnExit ? "btnSecond" : "btnThird");
    if (focus) {
        gtk_widget_grab_focus(focus);
        gtk_widget_grab_default(focus);
    }
}

static gboolean onDelete(GtkWidget *w, GdkEvent *, gpointer)
{
    g_signal_emit_by_name(w, "session_close");
    // TRUE stops GTK from destroying the window itself; the request has only opened the question,
    // and the session may go on.
    return TRUE;
}

void tvm_close_session(void)
{
    if (s_main)
        g_signal_emit_by_name(s_main, "session_close");
}

// ---- proxy messages ----

static gboolean representBox(gpointer box)
{
    if (GTK_IS_WINDOW(box)) {
        GtkWidget *w = GTK_WIDGET(box);
        if (w->window)
            GDKwindowSetKeepAbove(w->window, 1);
        gtk_window_present(GTK_WINDOW(w));
    }
    g_object_unref(G_OBJECT(box));
    return FALSE;
}

// Decides whether a message may take the pending slot. Level 5 takes it from whatever is there,
// since closing that box destroys the main window. Lower levels fill a free slot or replace an
// older message, so an open question keeps its answer: with PEND_CLOSE pending, a level 3 message
// changes nothing.
static void recordMessage(MainWindowState *st, int level, GtkWidget *box)
{
    if (level == 5) {
        st->pendingKind = PEND_LAST_MESSAGE;
        st->pendingDialog = box;
    } else if (st->pendingKind == PEND_NONE) {
        st->pendingKind = PEND_MESSAGE;
        st->pendingDialog = box;
    } else if (st->pendingKind == PEND_MESSAGE) {
        st->pendingDialog = box;
    }
}

// Shows one proxy message. word[0] is its code, word[1] its level, word[2] the text and word[3]
// the text's length. Two level 3 codes open dialogs of their own; the others become a waiting box
// or join the shared box, depending on the code and on s_modeless.
static void onPopupMessage(GtkWidget *, gpointer signal, gpointer data)
{
    MainWindowState *st = (MainWindowState *)data;
    const EngineSignal *sig = (const EngineSignal *)signal;
    int code = (int)sig->word[0], level = (int)sig->word[1];
    gchar *raw = sig->word[2] ? g_strndup((const char *)sig->word[2], (gsize)sig->word[3]) : g_strdup("");
    if (level == 3 && code == 14) {
        // The command goes back as the proxy's own bytes: the dialog makes its shown forms.
        const char *split = strstr(raw, "\r\n");
        // The text is the command, a line break, then the prompt: "ls\r\nName:" gives command "ls"
        // and prompt "Name:". Without a line break the command is empty and the whole text is the
        // prompt.
        gchar *command = split ? g_strndup(raw, (gsize)(split - raw)) : g_strdup("");
        gchar *prompt = GTKsafeText(split ? split + 2 : raw, PEER_TEXT_MAX);
        RunPromptReplyDlg(s_main, MSGtr("Timed out waiting for prompt"), prompt, command);
        g_free(prompt);
        g_free(command);
        g_free(raw);
        return;
    }
    gchar *text = GTKsafeText(raw, PEER_TEXT_MAX);
    g_free(raw);
    int icon = level == 2 ? GUI_MSG_INFO : level == 3 ? GUI_MSG_WARNING : GUI_MSG_ERROR;
    if (level == 3 && code == 13) {
        const XdesksetRecord *x = XDESKSETget();
        // Mode is 0 for "indirect" in any letter case and 1 for everything else.
        int mode = g_ascii_strcasecmp(x->Mode, "indirect") != 0;
        RunXDMCPQueryDlg(s_main, mode, x->XdmcpQueryHost[0] ? x->XdmcpQueryHost : NULL);
        g_free(text);
        return;
    }
    if (level == 3 && code == 0 && !s_modeless)
        ShowInfoMessage(s_main, 0, text);
    char *full = GetMsgStr(code, text);
    g_free(text);
    gchar *shown = GTKsafeText(full ? full : "", PEER_TEXT_MAX);
    free(full);
    GtkWidget *box = NULL;
    // These codes match LATER_END in laterKind; the two ranges have to change together.
    if (code >= 248 && code <= 253)
        s_lost = 1;
    if (code >= 248 && code <= 253 && !s_modeless) {
        GuiMessageBox(s_main, 1, shown, icon, MSGtr("_OK"), NULL, NULL);
        g_free(shown);
        return;  // recorded when it was queued
    } else if (code == 6 && !s_modeless) {
        GtkWidget *chooser = getXdmcpDlg();
        // The box belongs to the host chooser while that is open, else to the main window.
        GuiMessageBox(chooser ? chooser : s_main, 1, shown, icon, MSGtr("_OK"), NULL, NULL);
    } else if (s_msgBox) {
        // Later messages join the open box, so a flood never opens a window per message.
        box = s_msgBox;
        // Messages that the engine merged before this one are added to the count now, and the
        // counter is cleared so they are not counted twice.
        GuiMessageAppend(box, shown, s_msgMore);
        s_msgMore = 0;
    } else {
        box = GuiMessage(s_main, 1, shown, icon, MSGtr("_OK"), NULL, NULL);
        if (box) {
            s_msgBox = box;
            // GObject sets s_msgBox to NULL when the box is destroyed, so the next message opens a
            // new box instead of writing into a dead one.
            g_object_add_weak_pointer(G_OBJECT(box), (gpointer *)&s_msgBox);
            if (s_msgMore)
                GuiMessageAppend(box, NULL, s_msgMore);
            s_msgMore = 0;
            GtkWidget *ok = lookup_widget(box, "btnFirst");
            if (ok)
                gtk_widget_grab_focus(ok);
            // With the host chooser open, a message of code 254 is not brought to the front until
            // five seconds have passed. The timer takes its own reference, which representBox
            // gives back.
            if (code == 254 && getXdmcpDlg())
                g_timeout_add(5000, representBox, g_object_ref(box));
            else
                gtk_window_present(GTK_WINDOW(box));
        }
    }
    g_free(shown);
    if (s_main)
        recordMessage(st, level, box);
}

static void onShowXdmcp(GtkWidget *, gpointer hosts, gpointer data)
{
    MainWindowState *st = (MainWindowState *)data;
    show_xdmcp_hostlist(s_main, (const char *)hosts);
    GtkWidget *chooser = getXdmcpDlg();
    // The chooser is raised only while no question is pending, so it does not cover one.
    if (chooser && st->pendingKind == PEND_NONE)
        GTKpresentAgain(chooser);
}

// Shows the proxy's question and sends the engine a REQ_SESSION_CONFIRM. A nonzero word[0] means a
// notice with just OK, answered with 1; otherwise Yes sends 0 and No or a closed box sends 1.
// deferSignal queues this kind every time, so the waiting box runs from runLater and not from the
// monitor.
static void onSessionConfirm(GtkWidget *, gpointer signal, gpointer)
{
    const EngineSignal *sig = (const EngineSignal *)signal;
    gchar *text = GTKsafeText(sig->word[1] ? (const char *)sig->word[1] : "", PEER_TEXT_MAX);
    int answer;
    if (sig->word[0]) {
        GuiMessageBox(s_main, 1, text, GUI_MSG_WARNING, MSGtr("_OK"), NULL, NULL);
        answer = 1;
    } else {
        gchar *q = g_strdup_printf(MESGWarnSesSessionConfirm_s, text);
        answer = GuiMessageBox(s_main, 1, q, GUI_MSG_WARNING, MSGtr("_Yes"), MSGtr("_No"), NULL) == GUI_BTN_FIRST
                     ? 0
                     : 1;
        g_free(q);
    }
    g_free(text);
    notifyEngine(REQ_SESSION_CONFIRM, answer);
}

static void onJoinConfirm(GtkWidget *, gpointer signal, gpointer data)
{
    MainWindowState *st = (MainWindowState *)data;
    const EngineSignal *sig = (const EngineSignal *)signal;
    gchar *user = GTKsafeText(sig->word[0] ? (const char *)sig->word[0] : "", 255);
    gchar *q = g_strdup_printf(MESGWarnSesJoinConfirm_s, user);
    g_free(user);
    // The slot keeps the newest request only, so the answer given in the open box applies to the
    // request whose user it now names.
    free(st->shareRequest);
    st->shareRequest = strdup(sig->word[1] ? (const char *)sig->word[1] : "");
    GtkWidget *open = st->pendingKind == PEND_JOIN && st->pendingDialog ? lookup_widget(st->pendingDialog, "lblMessage") : NULL;
    if (open && GTK_IS_LABEL(open)) {
        // One question at a time: a later request takes the open box, as it took the request text.
        gtk_label_set_text(GTK_LABEL(open), q);
    } else {
        st->pendingKind = PEND_JOIN;
        st->pendingDialog = GuiMessage(s_main, 1, q, GUI_MSG_WARNING, MSGtr("_Yes"), MSGtr("_No"), NULL);
    }
    g_free(q);
}

// ---- input grab of a shared session ----

static int grabItemUsable(void)
{
    static const char *const chain[] = {"itmShareGrab", "mniShare", "mniSession"};
    for (const char *name : chain) {
        GtkWidget *w = item(name);
        if (!w || !GTK_WIDGET_SENSITIVE(w))
            return 0;
    }
    return 1;
}

// Runs for clicks and also when onToken sets the check. It tells the engine only if the item is
// usable and the state differs from grabInput, which keeps the engine's own news from being sent
// back to it.
static void onGrabToggled(GtkCheckMenuItem *it, gpointer data)
{
    MainWindowState *st = (MainWindowState *)data;
    int on = gtk_check_menu_item_get_active(it) ? 1 : 0;
    if (!grabItemUsable() || on == st->grabInput)
        return;
    st->grabInput = on;
    notifyEngine(REQ_GRAB_INPUT, on ? 5 : 6);
}

// Brings the grab item in line with the engine's token state. States 1 and 2 store grabInput
// before the check changes, so that onGrabToggled finds no difference and stays quiet.
static void onToken(GtkWidget *, gpointer signal, gpointer data)
{
    MainWindowState *st = (MainWindowState *)data;
    const EngineSignal *sig = (const EngineSignal *)signal;
    GtkWidget *grab = item("itmShareGrab");
    if (!grab)
        return;
    int sensitive, active;
    switch (sig->word[0]) {
    case 0:
        sensitive = 0, active = 0;
        break;
    case 1:
        st->grabInput = 1;
        sensitive = 1, active = 1;
        break;
    case 2:
        st->grabInput = 0;
        sensitive = LAUNCHERisMasterDesktop(), active = 0;
        break;
    case 3:
        sensitive = 1, active = 0;
        break;
    default:
        return;
    }
    // Sensitivity is set before the check: in state 0 the item is already disabled when the check
    // is cleared, and onGrabToggled then sends nothing.
    gtk_widget_set_sensitive(grab, sensitive);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(grab), active);
}

// ---- the menu commands ----

static int s_updating;          // initialUpdate is setting check states: no command runs
// The editor is given this slot's address and its window outlives the command that opened it, so
// the slot is static. The old text is freed when the editor is opened again.
static char *s_shareListName;   // the share-list editor's name slot

// A sharing request's failure: a failed exchange (128) leaves the last text as it was, so
// the lost-connection text is shown for it.
static void tellShareFailure(int r)
{
    if (r != 1)
        ShowMessage(s_main, r == 128, 1, r == 128 ? MSGErrLostProxy : UTILSgetLastErrorMsg());
}

// The login the Share and Tools windows need; 0 after the failure was shown.
static int serverConnection(void)
{
    int r = CONNmngrEnsureServerConnection();
    if (r == 1)
        return 1;
    ShowMessage(s_main, r == 128, 1, UTILSgetLastErrorMsg());
    return 0;
}

static void onClientLog(GtkMenuItem *, gpointer)
{
    const char *path = LOGgetLogFile();
    if (!CONFIGisLoggingEnabled() || !path || !*path)
        return;
    char *url = buildPath(2, "file:///", path);
    if (url)
        GuiShowBrowser(s_main, url);
    free(url);
}

static const char kProxyLog[] = "twebhost.log";

// The downloaded log is shown, then its copy goes; only a path directly inside the
// temporary directory is opened or removed.
static void proxyLogDone(const TransferredFile *files, int count, void *)
{
    const char *dir = CONFIGgetUserTempDir();
    SPOOLDLGwarnNotWritten(GUIgetMainWindow(), files, count);
    for (int i = 0; i < count; i++) {
        const TransferredFile *f = &files[i];
        if (!f->name || strcmp(f->name, kProxyLog) != 0 || !f->path || !*f->path ||
            !SPOOLDLGisDirectlyInside(f->path, dir))
            continue;
        RunLocalFileEditor(GUIgetMainWindow(), f->path);
        unlink(f->path);
    }
}

// Fetches the proxy's log into the temporary directory; proxyLogDone shows it when the transfer
// reports back. A result of 128 ends the command with the last error, if there is one.
static void onProxyLog(GtkMenuItem *, gpointer)
{
    PLIST list = NULL;
    int r = CONNmngrGetProxyFileList(&list);
    if (r == 128) {
        freeServerFileList(list);
        const char *text = UTILSgetLastErrorMsg();
        if (text && *text)
            ShowMessage(s_main, 0, 1, text);
        return;
    }
    // Only a result of 1 brings a list that can be searched for the log. After any other result
    // except 128 the download is tried without that check.
    int listed = r != 1;
    for (PLIST n = list; n && !listed; n = n->next) {
        const ServerFile *f = (const ServerFile *)n->data;
        listed = f && f->name && strcmp(f->name, kProxyLog) == 0;
    }
    freeServerFileList(list);
    if (!listed || !CONFIGensureUserTempDirExists()) {
        ShowMessage(s_main, 0, 1, MSGtr(MESGWarnGetLogError));
        return;
    }
    const char *names[] = {kProxyLog};
    // Emptied first so that any text found after a failed start belongs to this transfer and not
    // to an earlier error.
    UTILSsetLastErrorMsg("");
    SPOOLDLGinstallHost();
    if (!SPOOLStartFilesTransferAt(CONFIGgetUserTempDirFd(), 0, names, 1, NULL, CONFIGgetUserTempDir(), 1, NULL,
                                   NULL, proxyLogDone, NULL, s_main)) {
        const char *text = UTILSgetLastErrorMsg();
        if (text && *text)
            ShowMessage(s_main, 0, 1, text);
    }
}

static void onProxyFiles(GtkMenuItem *, gpointer data)
{
    MainWindowState *st = (MainWindowState *)data;
    // The kind is recorded before the window opens; pendingOpened then adds the window, or clears
    // the slot if none came. The other commands that open an editor follow the same order.
    st->pendingKind = PEND_PROXY_FILES;
    pendingOpened(st, RunProxyFilesDialog(s_main));
}

static void onServerFiles(GtkMenuItem *, gpointer data)
{
    MainWindowState *st = (MainWindowState *)data;
    st->pendingKind = PEND_SERVER_FILES;
    pendingOpened(st, RunServerFilesDialog(s_main));
}

// Asks for a session description where the server supports it and the settings do not turn it off.
// Otherwise it asks a plain Yes or No, and onNotify sends the suspend request on Yes.
static void onSuspend(GtkMenuItem *, gpointer data)
{
    MainWindowState *st = (MainWindowState *)data;
    const ClientSettings *cs = SETTINGSgetSettings();
    if (cs && !cs->DoNotShowSessionDescriptionDlg && CONNmngrServerSupportsSuspendDescription() == 1) {
        AskSuspendDescription(s_main, 0);
        return;
    }
    st->pendingKind = PEND_SUSPEND;
    st->pendingDialog = GuiMessage(s_main, 0, MSGtr(MESGWarnSesSuspendConfirm), GUI_MSG_QUESTION, MSGtr("_Yes"),
                                   MSGtr("_No"), NULL);
}

static void sendShareState(int on)
{
    EngineRequest r;
    memset(&r, 0, sizeof r);
    r.type = REQ_SHARE_STATE;
    r.argument = on ? 17 : 7;
    r.word[0] = 0;
    engine_notify(&r);
}

// Turns sharing on or off in three places that must agree: the engine, the connection server and
// the Xdeskset record. The engine is told first, and the record changes only after the server
// accepted. On failure the engine gets the old state back and the check is restored.
static void onShareEnable(GtkCheckMenuItem *it, gpointer)
{
    if (s_updating)
        return;
    int on = gtk_check_menu_item_get_active(it) ? 1 : 0;
    char *node = NULL;
    if (LAUNCHERgetProxyNodeAndDisplay(&node, NULL) != 1) {
        free(node);
        return;
    }
    XdesksetRecord *x = XDESKSETget();
    // Also stops the handler from repeating itself. If enabling fails, EnableSharing is still 0;
    // clearing the check below runs this handler again with on = 0, and the equal values end it
    // here.
    if (on == (x->EnableSharing ? 1 : 0)) {
        free(node);
        return;
    }
    sendShareState(on);
    int r = CONNmngrSetSharingState(node, LAUNCHERgetDisplay(), on);
    free(node);
    if (r == 1) {
        x->EnableSharing = on;
        __atomic_store_n(&bAreSharing, on, __ATOMIC_RELAXED);  // read by the engine thread
        return;
    }
    tellShareFailure(r);
    // The proxy took the new state: it goes back with the check.
    sendShareState(!on);
    gtk_check_menu_item_set_active(it, x->EnableSharing ? TRUE : FALSE);
}

static void onShareList(GtkMenuItem *, gpointer data)
{
    MainWindowState *st = (MainWindowState *)data;
    if (!serverConnection())
        return;
    free(s_shareListName);
    s_shareListName = strdup("");
    st->pendingKind = PEND_SHARE_LIST;
    pendingOpened(st, sessionEditors()->openShareList(s_main, &s_shareListName, 0, 1));
}

// Opens the editor on the Xdeskset file that the connection record names. With no record, the
// names stay NULL and the shared flag is 0. A changed Xdeskset comes back through onNotify, which
// then offers a reset.
static void onXdeskset(GtkMenuItem *, gpointer data)
{
    MainWindowState *st = (MainWindowState *)data;
    if (!serverConnection())
        return;
    TvmConnection *c = st->connection;
    char *own = NULL, *group = NULL;
    if (c && !CONNmngrRecordFile(c, 0, &own, &group))
        return;
    st->pendingKind = PEND_XDESKSET;
    pendingOpened(st, sessionEditors()->openXdeskset(s_main, own, group, c ? c->xdesksetShared : 0,
                                                     CONNmngrUserCanEditXdeskset(), 1));
    free(own);
    free(group);
}

static void onXrunspecManager(GtkMenuItem *, gpointer data)
{
    MainWindowState *st = (MainWindowState *)data;
    // The manager is given addresses inside the connection record, so it cannot be opened without
    // one.
    if (!serverConnection() || !st->connection)
        return;
    st->pendingKind = PEND_XRUNSPEC_MANAGER;
    pendingOpened(st, RunXrunspecManager(s_main, &st->connection->xrunspecName, &st->connection->xrunspecShared, NULL,
                                         CONNmngrUserCanEditXrunspec(), 1));
}

static void onNewXApp(GtkMenuItem *, gpointer data)
{
    MainWindowState *st = (MainWindowState *)data;
    // The right to edit is tested first, so a user without it is not taken through a login for
    // nothing.
    if (!CONNmngrUserCanEditXrunspec() || !serverConnection())
        return;
    st->pendingKind = PEND_XRUNSPEC;
    pendingOpened(st, sessionEditors()->openXrunspec(s_main, NULL, 0, CONNmngrUserCanEditXrunspec(), 1));
}

// The menu label is itself the record of whether tracing runs; there is no separate flag. Whatever
// differs from the translated "Start _Trace" counts as started, so both places that set the label
// must use the same texts.
static int traceStarted(GtkWidget *trace)
{
    const char *label = trace ? gtk_menu_item_get_label(GTK_MENU_ITEM(trace)) : NULL;
    return label && strcmp(label, MSGtr("Start _Trace")) != 0;
}

static void onTrace(GtkMenuItem *it, gpointer)
{
    if (!traceStarted(GTK_WIDGET(it))) {
        gtk_menu_item_set_label(it, MSGtr("Stop _Trace"));
        notifyEngine(REQ_TRACE_START, 0);
    } else {
        gtk_menu_item_set_label(it, MSGtr("Start _Trace"));
        notifyEngine(REQ_TRACE_STOP, 0);
    }
    setSensitive("itmTraceComment", traceStarted(GTK_WIDGET(it)));
}

static void onTraceComment(GtkMenuItem *, gpointer)
{
    RunPromptDlg(s_main, MSGtr("Tolvar Vimora Trace File"), MSGtr(MESGInfoTracePrompt));
}

static void askReset(MainWindowState *st, const char *text);

static void onXReset(GtkMenuItem *, gpointer data)
{
    askReset((MainWindowState *)data, MESGWarnServerReset);
}

static void onHelp(GtkMenuItem *it, gpointer)
{
    on_Help(GTK_WIDGET(it), (gpointer) "helpmenu");
}

static void onAbout(GtkMenuItem *, gpointer)
{
    RunAboutDlg(s_main, 1);
}

// Each handler gets the window's state as its data, whether it uses it or not. launchMainWnd calls
// this after its initialUpdate, so setting the first check states runs no command.
static void connectCommands(GtkWidget *window, MainWindowState *st)
{
    static const struct {
        const char *name;
        const char *signal;
        GCallback fn;
    } kCommands[] = {
        {"itmClientLog", "activate", G_CALLBACK(onClientLog)},
        {"itmProxyLog", "activate", G_CALLBACK(onProxyLog)},
        {"itmProxyFiles", "activate", G_CALLBACK(onProxyFiles)},
        {"itmServerFiles", "activate", G_CALLBACK(onServerFiles)},
        {"itmSuspend", "activate", G_CALLBACK(onSuspend)},
        {"itmShareEnable", "toggled", G_CALLBACK(onShareEnable)},
        {"itmShareGrab", "toggled", G_CALLBACK(onGrabToggled)},
        {"itmShareEdit", "activate", G_CALLBACK(onShareList)},
        {"itmXdeskset", "activate", G_CALLBACK(onXdeskset)},
        {"itmXrunspec", "activate", G_CALLBACK(onXrunspecManager)},
        {"itmNewXApp", "activate", G_CALLBACK(onNewXApp)},
        {"itmTrace", "activate", G_CALLBACK(onTrace)},
        {"itmTraceComment", "activate", G_CALLBACK(onTraceComment)},
        {"itmXReset", "activate", G_CALLBACK(onXReset)},
        {"itmHelp", "activate", G_CALLBACK(onHelp)},
        {"itmAbout", "activate", G_CALLBACK(onAbout)},
    };
    for (const auto &c : kCommands)
        g_signal_connect(lookup_widget(window, c.name), c.signal, c.fn, st);
    g_signal_connect(lookup_widget(window, "itmQuit"), "activate", G_CALLBACK(tvm_close_session), NULL);
}

// ---- modeless children ----

static void onResetAnswer(MainWindowState *st, int answer)
{
    if (answer == GUI_BTN_FIRST) {
        if (s_lost) {
            resetPending(st);
            onQuit(s_main, NULL, st);
            return;
        }
        // The engine hears the reset is done whatever the proxy manager answered.
        int status = 0;
        CfgBlock *config = NULL;
        LXPMConnection *pm = CONNmngrGetProxyObj();
        // The new configuration is read only after a reset that succeeded, but the block is freed
        // on every path.
        if (pm && LXPMResetProxy(pm, &status, &config) && config)
            XDESKSETreadConfigBlock(config);
        CFG_freeBlock(config);
        notifyEngine(REQ_RESET_DONE, 0);
        LOGlogInfo("Sending Reset Proxy Request");
    }
    resetPending(st);
}

static void askReset(MainWindowState *st, const char *text)
{
    st->pendingKind = PEND_RESET;
    st->pendingDialog = GuiMessage(s_main, 0, MSGtr(text), GUI_MSG_QUESTION, MSGtr("_Yes"), MSGtr("_No"), NULL);
}

// Receives the answers of windows that do not block. The pending kind says what the answer means,
// and most cases clear the slot so that the next question can use it.
static void onNotify(GtkWidget *, gpointer dialog, gint answer, gpointer data)
{
    MainWindowState *st = (MainWindowState *)data;
    // Boxes that have been replaced in the slot, or were not recorded in it, report here too;
    // their answers must not be taken for the pending question's.
    if (!dialog || dialog != st->pendingDialog)
        return;
    switch (st->pendingKind) {
    case PEND_CLOSE:
        resetPending(st);
        if (answer == GUI_BTN_FIRST)
            notifyEngine(REQ_END_SESSION, 3);
        else if (answer == GUI_BTN_SECOND)
            AskSuspendDescription(s_main, 1);
        break;
    case PEND_XRUNSPEC_MANAGER:
    case PEND_SHARE_LIST:
    case PEND_MESSAGE:
        resetPending(st);
        break;
    case PEND_XDESKSET:
        // The slot is not cleared on the way to the reset question, because askReset reuses it for
        // its own box.
        if (answer == 1 && !s_lost)
            askReset(st, MESGWarnXdesksetChanged);
        else
            resetPending(st);
        break;
    case PEND_RESET:
        onResetAnswer(st, answer);
        break;
    case PEND_JOIN:
        // an answer the connection server did not take is told: the user waits on no join
        tellShareFailure(
            CONNmngrAllowShareRequest(st->shareRequest ? st->shareRequest : "", answer == GUI_BTN_FIRST ? 1 : 2));
        free(st->shareRequest);
        st->shareRequest = NULL;
        resetPending(st);
        break;
    case PEND_SUSPEND:
        if (answer == GUI_BTN_FIRST)
            notifyEngine(REQ_END_SESSION, 0);
        resetPending(st);
        break;
    case PEND_LAST_MESSAGE:
        // The level 5 message has been read, so the window goes at once; onMainDestroy then ends
        // the loop.
        if (s_main)
            gtk_widget_destroy(s_main);
        break;
    default:
        break;
    }
}

// ---- engine monitor ----

typedef void (*SignalFn)(const EngineSignal *sig);

// The emission is synchronous: the handlers have finished when it returns, which lets
// engine_monitor and runLater free the signal right after dispatch. A handler that needs a text
// for longer has to copy it, as onJoinConfirm does.
static void sigEmit(const char *name, const EngineSignal *sig)
{
    g_signal_emit_by_name(s_main, name, (gpointer)sig);
}

static void sigQuit(const EngineSignal *s)
{
    sigEmit("gui_quit", s);
}

static void sigXdmcp(const EngineSignal *s)
{
    g_signal_emit_by_name(s_main, "show_xdmcp", (gpointer)s->word[0]);
}

static void sigClose(const EngineSignal *)
{
    tvm_close_session();
}

// The menu item is updated first through gui_token, then the title. States 4 and 5 change only the
// title: onToken ignores them.
static void sigToken(const EngineSignal *s)
{
    sigEmit("gui_token", s);
    if (!s_main)
        return;
    if (s->word[0] == 4)
        setTitleTagged(MESGsharedSession);
    else if (s->word[0] == 5)
        setTitleTagged(NULL);
    else if (s->word[0] == 3 && !LAUNCHERisMasterDesktop())
        setTitleTagged(MESGjoinedSession);
}

static void sigMessage(const EngineSignal *s)
{
    // Levels outside 2 to 5 are dropped without a trace on the screen.
    if (s->word[1] >= 2 && s->word[1] <= 5)
        sigEmit("popup_message", s);
}

static void sigServerFiles(const EngineSignal *)
{
    notify_server_files_available(s_main);
}

static void sigResetAll(const EngineSignal *)
{
    initialUpdate();
    destroy_xdmcp_hostlist();
}

static void sigStartupPrompt(const EngineSignal *s)
{
    RunStartupPrompt(s_main, s);
}

static void sigSessionConfirm(const EngineSignal *s)
{
    sigEmit("session_confirm", s);
}

static void sigJoinConfirm(const EngineSignal *s)
{
    sigEmit("join_shared_confirm", s);
}

static void sigAdaptor(const EngineSignal *s)
{
    Adaptor_configure((int)s->word[0], (int)s->word[1]);
}

static void sigSingleWindow(const EngineSignal *s)
{
    __atomic_store_n(&bForceSingleWindowMode, (int)s->word[0], __ATOMIC_RELAXED);  // read by the engine thread
}

// Maps a signal type to its handler. A type without a row is ignored, so a new engine signal needs
// an entry here.
static const struct {
    int type;
    SignalFn fn;
} kSignalTable[] = {
    {SIG_QUIT, sigQuit},
    {SIG_XDMCP_HOSTS, sigXdmcp},
    {SIG_CLOSE_REQUEST, sigClose},
    {SIG_TOKEN, sigToken},
    {SIG_MESSAGE, sigMessage},
    {SIG_SERVER_FILES, sigServerFiles},
    {SIG_RESET_ALL, sigResetAll},
    {SIG_STARTUP_PROMPT, sigStartupPrompt},
    {SIG_SESSION_CONFIRM, sigSessionConfirm},
    {SIG_JOIN_CONFIRM, sigJoinConfirm},
    {SIG_ADAPTOR_CONFIGURE, sigAdaptor},
    {SIG_SINGLE_WINDOW, sigSingleWindow},
};

static void dispatchSignal(const EngineSignal *sig)
{
    for (const auto &row : kSignalTable)
        if (row.type == sig->type) {
            row.fn(sig);
            break;
        }
}

// The signals whose handling waits in a box of its own (a nested loop) run one at a time from an
// idle callback, never from the monitor: the monitor goes on taking signals meanwhile, so a box
// never holds the quit behind it. One of each kind waits; another of a kind already waiting is a
// message shown in the shared box, or a listing that the waiting one makes too.
enum { LATER_NONE, LATER_INFO, LATER_END, LATER_CHOOSER, LATER_CONFIRM, LATER_SERVER_FILES };

// Owns its signal. The signal is released with free and the entry with g_free, in runLater or
// laterDropAll.
struct LaterSignal {
    EngineSignal *sig;
    int kind;
};

static GQueue s_later = G_QUEUE_INIT;
static int s_laterRunning;  // the kind whose box is open
static guint s_laterIdle;

// Tells whether handling the signal would wait in a box, and in which kind. Level 3 with code 0 is
// LATER_INFO, level 2 with code 250 is LATER_END, and level 3 with code 13 is LATER_NONE because
// it opens a dialog of its own. The tests must agree with the branches of onPopupMessage.
static int laterKind(const EngineSignal *s)
{
    if (s->type == SIG_SESSION_CONFIRM)
        return LATER_CONFIRM;
    if (s->type == SIG_SERVER_FILES)
        return LATER_SERVER_FILES;
    if (s->type != SIG_MESSAGE || s->word[1] < 2 || s->word[1] > 5)
        return LATER_NONE;
    int code = (int)s->word[0], level = (int)s->word[1];
    if (level == 3 && (code == 13 || code == 14))
        return LATER_NONE;
    if (level == 3 && code == 0)
        return LATER_INFO;
    if (code >= 248 && code <= 253)
        return LATER_END;
    return code == 6 ? LATER_CHOOSER : LATER_NONE;
}

// The kind whose box is open counts as well as those in the queue. runLater has already taken that
// one off, so the queue alone would miss it.
static int laterHas(int kind)
{
    if (s_laterRunning == kind)
        return 1;
    for (GList *l = s_later.head; l; l = l->next)
        if (((LaterSignal *)l->data)->kind == kind)
            return 1;
    return 0;
}

static int laterHasEnd(void)
{
    return laterHas(LATER_END);
}

// Handles one queued signal per idle call. Its box runs a nested loop, but GLib does not dispatch
// a source again from within its own callback, so a second box cannot open on top of the first.
static gboolean runLater(gpointer)
{
    LaterSignal *l = (LaterSignal *)g_queue_pop_head(&s_later);
    if (l) {
        if (s_main) {
            s_laterRunning = l->kind;
            dispatchSignal(l->sig);
            s_laterRunning = LATER_NONE;
        }
        free(l->sig);
        g_free(l);
    }
    // The last end message has been read and the window's destruction was put off for it, so it is
    // queued again now.
    if (s_destroyAfterEnd && !laterHasEnd() && !s_destroyIdle) {
        s_destroyAfterEnd = 0;
        s_destroyIdle = g_idle_add(destroyMain, NULL);
    }
    if (!g_queue_is_empty(&s_later))
        return TRUE;
    // Cleared only when the source is about to be removed. Until then deferSignal sees it set and
    // adds to the queue without starting a second source.
    s_laterIdle = 0;
    return FALSE;
}

// Runs after the loop has ended. It frees what was not shown and removes the idle source, which
// could otherwise fire with no window left.
static void laterDropAll(void)
{
    while (LaterSignal *l = (LaterSignal *)g_queue_pop_head(&s_later)) {
        free(l->sig);
        g_free(l);
    }
    if (s_laterIdle)
        g_source_remove(s_laterIdle);
    s_laterIdle = 0;
    s_destroyAfterEnd = 0;
}

// 1 when the monitor is done with the signal (queued for later, or dropped).
static int deferSignal(EngineSignal *sig)
{
    int kind = laterKind(sig);
    // Confirmations are queued even if one already waits, because the engine expects an answer to
    // each. A second message of a waiting kind goes back to the monitor for the shared box, and a
    // second file listing is dropped.
    if (kind == LATER_NONE || (kind != LATER_CONFIRM && laterHas(kind))) {
        if (kind != LATER_SERVER_FILES)
            return 0;
        free(sig);
        return 1;
    }
    if (kind == LATER_END) {
        // The session's end is known now: the quit that follows shows no lost message.
        s_lost = 1;
        // Recorded without a box, since none is open yet. The entry alone is enough to keep
        // showLost quiet if the quit arrives first.
        if (s_state)
            recordMessage(s_state, (int)sig->word[1], NULL);
    }
    LaterSignal *l = g_new(LaterSignal, 1);
    l->sig = sig;
    l->kind = kind;
    g_queue_push_tail(&s_later, l);
    if (!s_laterIdle)
        s_laterIdle = g_idle_add(runLater, NULL);
    return 1;
}

int engine_monitor(void)
{
    // A round takes at most a backlog's worth: a proxy that refills the queue as fast as it is
    // taken would otherwise keep the monitor, and with it the GUI, from ever returning.
    for (int taken = 0; s_main && taken < ENGINE_SIGNALS_MAX; taken++) {
        EngineSignal *sig = engine2gui_signal();
        if (!sig)
            break;
        if (deferSignal(sig))
            continue;
        // A deferrable signal that deferSignal gave back is one whose kind already waits. Of two
        // messages with code 250, the first is queued with its own box; the second is dispatched
        // here with the flag set and goes into the shared box.
        s_modeless = laterKind(sig) != LATER_NONE;
        dispatchSignal(sig);
        s_modeless = 0;
        free(sig);
    }
    // The engine's count of merged messages is added to the open box, or saved in s_msgMore until
    // the next box opens.
    unsigned more = s_main ? engine_signals_merged() : 0;
    if (more && s_msgBox)
        GuiMessageAppend(s_msgBox, NULL, more);
    else
        s_msgMore += more;
    return 1;
}

static gboolean monitorTick(gpointer)
{
    return engine_monitor() ? TRUE : FALSE;
}

// ---- state of the menus ----

void initialUpdate(void)
{
    if (!s_main)
        return;
    const XdesksetRecord *x = XDESKSETget();
    // Sharing needs both the Xdeskset's permission and a connection to the connection server; the
    // items below build on this value.
    int sharing = x->SharingAllowed && CONNmngrConnectedToCM();
    setSensitive("mniShare", sharing);
    GtkWidget *enable = item("itmShareEnable");
    if (enable) {
        s_updating = 1;
        // Setting the check emits toggled, which would otherwise run onShareEnable and send the
        // state back to the engine and the server.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(enable), sharing && x->EnableSharing);
        s_updating = 0;
    }
    setTitleTagged(NULL);
    int pm = CONNmngrConnectedToPM();
    GtkWidget *trace = item("itmTrace");
    if (x->Trace && pm) {
        gtk_widget_set_sensitive(trace, TRUE);
        if (x->TraceInitOn)
            gtk_menu_item_set_label(GTK_MENU_ITEM(trace), MSGtr("Stop _Trace"));
    } else {
        gtk_widget_set_sensitive(trace, FALSE);
    }
    int m = LAUNCHERisMasterDesktop();
    setSensitive("mniLog", m && pm);
    setSensitive("itmProxyFiles", m && pm);
    setSensitive("itmServerFiles", m && pm);
    // All four must hold; on a desktop the user has merely joined, m is 0 and the item stays off
    // whatever the Xdeskset allows.
    setSensitive("itmSuspend", m && x->SuspendResumeAllowed && x->EnableSuspendResume && pm);
    setSensitive("itmShareEnable", m && sharing);
    setSensitive("itmShareEdit", m && sharing);
    setSensitive("mniTools", m);
    // Input grab starts disabled and is enabled by onToken when the engine reports a token state
    // that permits it.
    setSensitive("itmShareGrab", 0);
    int cm = CONNmngrConnectedToCM();
    setSensitive("itmNewXApp", CONNmngrUserCanEditXrunspec() && cm);
    setSensitive("itmXdeskset", cm);
    setSensitive("itmXrunspec", cm);
    setSensitive("itmXReset", x->ServerReset);
    const char *label = gtk_menu_item_get_label(GTK_MENU_ITEM(trace));
    setSensitive("itmTraceComment", label && strcmp(label, MSGtr("Start _Trace")) != 0);
}

// Warns once per window: s_lost is set here and by a quit or an end message, so the user is not
// told twice that the session is gone.
GtkWidget *warnConnectionToPMLost(void)
{
    if (s_lost || !s_main)
        return NULL;
    s_lost = 1;
    return GuiMessage(s_main, 0,
                      "Connection to the server has been lost. Please save your work and start a new Tolvar Vimora "
                      "session.",
                      GUI_MSG_WARNING, MSGtr("_OK"), NULL, NULL);
}

// ---- running the window ----

static void onMainDestroy(GtkWidget *, gpointer)
{
    __atomic_store_n(&xidMainWnd, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&xidMainWndParent, 0, __ATOMIC_RELEASE);
    if (s_loop)
        g_main_loop_quit(s_loop);
}

// Owns the window's running life: it publishes the state, connects the handlers, runs the loop and
// takes everything down again. It returns the quitResult that onQuit left.
static int launchMainWnd(GtkWidget *window, TvmConnection *record)
{
    MainWindowState st;
    memset(&st, 0, sizeof st);
    st.connection = record;
    // Held until the loop has ended: a destroy during its last round (the end's notice, a
    // late idle) still finds the window, and it is freed after.
    s_main = GTK_WIDGET(g_object_ref(window));
    s_state = &st;
    initialUpdate();
    g_signal_connect(window, "delete_event", G_CALLBACK(onDelete), &st);
    connectCommands(window, &st);
    g_signal_connect(window, "notify_dlg_destroyed", G_CALLBACK(onNotify), &st);
    g_signal_connect(window, "session_close", G_CALLBACK(onSessionClose), &st);
    g_signal_connect(window, "popup_message", G_CALLBACK(onPopupMessage), &st);
    g_signal_connect(window, "show_xdmcp", G_CALLBACK(onShowXdmcp), &st);
    g_signal_connect(window, "session_confirm", G_CALLBACK(onSessionConfirm), &st);
    g_signal_connect(window, "join_shared_confirm", G_CALLBACK(onJoinConfirm), &st);
    g_signal_connect(window, "gui_token", G_CALLBACK(onToken), &st);
    g_signal_connect(window, "gui_quit", G_CALLBACK(onQuit), &st);
    gtk_widget_show_all(window);
    gtk_window_move(GTK_WINDOW(window), 5, 5);
    gtk_window_present(GTK_WINDOW(window));
    // Needs the GdkWindow, which exists only after the window was shown; the same goes for the X
    // id stored below.
    GDKwindowSetKeepAbove(window->window, 1);
    guint timer = g_timeout_add(100, monitorTick, NULL);
    GUIrestoreGeometry(window, "MAINDLG");
    // The parent is stored before the main id, so a thread that sees the new id through
    // getMainWndXID does not meet an old parent.
    __atomic_store_n(&xidMainWndParent, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&xidMainWnd, (uint32_t)GDK_WINDOW_XID(window->window), __ATOMIC_RELEASE);
    HOLDstart(window);  // every window opened from here on keeps a full screen back
    s_loop = g_main_loop_new(NULL, FALSE);
    GTKrunLoop(s_loop);
    g_main_loop_unref(s_loop);
    s_loop = NULL;
    HOLDstop();
    // The timer, the queue and the destroy callback are removed before s_main and s_state are
    // cleared, since all of them work on the window or on the state that ends with this function.
    g_source_remove(timer);
    laterDropAll();
    s_msgMore = 0;
    if (s_destroyIdle) {
        g_source_remove(s_destroyIdle);
        s_destroyIdle = 0;
    }
    g_object_unref(s_main);
    s_main = NULL;
    s_state = NULL;
    // Cleared for the next RunMain; left set, it would silence a new session's lost-connection
    // warning.
    s_lost = 0;
    free(st.shareRequest);
    return st.quitResult;
}

// The Xdeskset name from a desktop title: the first token ends at '-' or blank, the others at
// '_' or blank; the first one longer than four characters ending in ".cfg".
static char *xdesksetFromTitle(const char *title)
{
    const char *p = title;
    int first = 1;
    while (*p) {
        const char *stops = first ? "- " : "_ ";
        size_t n = strcspn(p, stops);
        // The length test keeps p + n - 4 inside the token and rejects a bare ".cfg". Separators
        // side by side give an empty token, which is skipped the same way.
        if (n > 4 && strncmp(p + n - 4, ".cfg", 4) == 0)
            return strndup(p, n);
        first = 0;
        p += n;
        if (*p)
            p++;
    }
    return NULL;
}

// Builds the window and hands it to launchMainWnd, whose result it returns. A call while a window
// is already running returns 0 and changes nothing.
int RunMain(TvmConnection *record)
{
    if (s_main)
        return 0;
    GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GLADE_HOOKUP_OBJECT(w, w, "MainWnd");
    gtk_window_set_title(GTK_WINDOW(w), MSGtr("Tolvar Vimora Desktop"));
    gtk_window_set_resizable(GTK_WINDOW(w), FALSE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(w), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_NORMAL);
    gtk_window_set_icon(GTK_WINDOW(w), GTKprogramIcon());
    gtk_widget_add_events(w, GDK_BUTTON_PRESS_MASK);
    GtkWidget *vbx = gtk_vbox_new(FALSE, 0);
    gtk_container_add(GTK_CONTAINER(w), vbx);
    GLADE_HOOKUP_OBJECT(w, vbx, "vbxMain");
    GtkAccelGroup *accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(w), accel);
    gtk_box_pack_start(GTK_BOX(vbx), buildMenuBar(w, accel), FALSE, FALSE, 0);
    // The window keeps its own reference to the accelerator group, so the local one can go.
    g_object_unref(accel);
    g_signal_connect(w, "destroy", G_CALLBACK(onMainDestroy), NULL);
    char *title = LAUNCHERgetDesktopTitle();
    if (title) {
        gchar *shown = GTKsafeText(title, TITLE_MAX);
        gtk_window_set_title(GTK_WINDOW(w), shown);
        g_free(shown);
    }
    // Has to come before launchMainWnd, which connects handlers to these signals by name.
    registerSignals();
    // A record without an Xdeskset name takes the one found in the desktop title and is marked as
    // shared; a name that is already there is kept.
    if (record && title && (!record->xdesksetName || !*record->xdesksetName)) {
        char *name = xdesksetFromTitle(title);
        if (name) {
            free(record->xdesksetName);
            record->xdesksetName = name;
            record->xdesksetShared = 1;
        }
    }
    free(title);
    return launchMainWnd(w, record);
}
