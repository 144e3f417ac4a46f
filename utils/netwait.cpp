/*
 * Keeps the windows alive while network code waits on a socket. guiWait, installed as the network
 * layer's wait procedure, polls the socket and the X connection in short slices and has pump
 * dispatch only events that show windows or belong to windows marked as answering. Other input is
 * held until endAction, an idle that runs once the main loop has control again. A wait that drags
 * on brings up a box with a Cancel button, and a cancel makes the remaining waits of the same
 * action fail. This state is shared in W.
 */
#include "utils/netwait.h"

#include <errno.h>
#include <poll.h>
#include <gdk/gdkx.h>

#include "foundation/net.h"
#include "session/messages.h"
#include "utils/gtkutils.h"
#include "utils/testhook.h"
#include "utils/testwatch.h"

namespace {
// SLICE_MS is the longest single poll and also the longest gap between two waits that still count
// as one stretch.
enum { SLICE_MS = 50, BOX_AFTER_MS = 1000 };

struct NetWait {
    // Nonzero while guiWait runs. A wait started from a handler that pump dispatched sees it and
    // polls plainly instead of pumping again.
    int depth;
    int cancelled;       // the current action was cancelled: its waits end at once
    gint64 since;        // start of the current action's waits, 0 outside one
    gint64 waitStart;    // start of the current stretch of waiting (slices with no gap)
    gint64 lastLeave;
    GList *held;         // events held back, oldest first
    GtkWidget *box;
    guint endIdle;       // runs once the main loop has control again: the action is over
};
NetWait W;
}  // namespace

static const char kAnswers[] = "tvm-wait-answers";

static gint64 nowMs(void)
{
    return g_get_monotonic_time() / 1000;
}

// GTK stores the owning widget as a GDK window's user data, which leads from the event to its
// top-level widget. NULL for an event without a window.
static GtkWidget *eventToplevel(GdkEvent *e)
{
    if (!e->any.window)
        return NULL;
    gpointer user = NULL;
    gdk_window_get_user_data(gdk_window_get_toplevel(e->any.window), &user);
    return user && GTK_IS_WIDGET(user) ? GTK_WIDGET(user) : NULL;
}

// Events that only show or place windows: handled during a wait.
static int showsOnly(GdkEventType t)
{
    switch (t) {
    case GDK_EXPOSE:
    case GDK_NO_EXPOSE:
    case GDK_CONFIGURE:
    case GDK_MAP:
    case GDK_UNMAP:
    case GDK_PROPERTY_NOTIFY:
    case GDK_VISIBILITY_NOTIFY:
    case GDK_WINDOW_STATE:
    case GDK_FOCUS_CHANGE:
    case GDK_DAMAGE:
    case GDK_SETTING:
    case GDK_GRAB_BROKEN:
        return 1;
    default:
        return 0;
    }
}

static void handBack(void)
{
    for (GList *l = W.held; l; l = l->next) {
        // gdk_event_put queues a copy, so the held event still has to be freed here.
        gdk_event_put((GdkEvent *)l->data);
        gdk_event_free((GdkEvent *)l->data);
    }
    g_list_free(W.held);
    W.held = NULL;
}

static gboolean endAction(gpointer)
{
    W.endIdle = 0;
    W.since = W.waitStart = 0;
    W.cancelled = 0;
    if (W.box) {
        GtkWidget *b = W.box;
        // Cleared before the destroy call, so that onBoxGone doesn't take this for the user
        // closing the box.
        W.box = NULL;
        gtk_widget_destroy(b);
    }
    handBack();
    return FALSE;
}

static void pump(GdkDisplay *d)
{
    GdkEvent *e;
    while ((e = gdk_display_get_event(d)) != NULL) {
        GtkWidget *top = eventToplevel(e);
        if (showsOnly(e->type) || (top && g_object_get_data(G_OBJECT(top), kAnswers))) {
            gtk_main_do_event(e);
            gdk_event_free(e);
        } else if (e->type == GDK_MOTION_NOTIFY) {
            gdk_event_free(e);  // the pointer's place is read again later
        } else {
            // Keys and clicks for other windows wait here, so a second click can't start another
            // action inside the one that is waiting.
            W.held = g_list_append(W.held, e);
        }
    }
    // The resize and redraw idles do not run here: an answering window is laid out and
    // every window redrawn directly.
    GList *tops = gtk_window_list_toplevels();
    for (GList *l = tops; l; l = l->next) {
        GtkWidget *w = GTK_WIDGET(l->data);
        if (GTK_WIDGET_VISIBLE(w) && g_object_get_data(G_OBJECT(w), kAnswers))
            gtk_container_check_resize(GTK_CONTAINER(w));
    }
    g_list_free(tops);
    gdk_window_process_all_updates();
    // Xlib buffers its requests; without the flush the drawing could stay unsent while poll
    // sleeps.
    gdk_display_flush(d);
}

static void onBoxCancel(GtkWidget *, gpointer)
{
    GTKnetWaitCancel();
}

// Closing the box by its frame counts as Cancel.
static void onBoxGone(GtkWidget *w, gpointer)
{
    if (W.box == w) {
        W.box = NULL;
        GTKnetWaitCancel();
    }
}

static int answeringShown(void)
{
    int shown = 0;
    GList *tops = gtk_window_list_toplevels();
    for (GList *l = tops; l && !shown; l = l->next)
        shown = GTK_WIDGET_VISIBLE(l->data) && g_object_get_data(G_OBJECT(l->data), kAnswers);
    g_list_free(tops);
    return shown;
}

static void showBox(void)
{
    GtkWidget *d = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    W.box = d;
    GLADE_HOOKUP_OBJECT(d, d, "NetWaitDlg");
    gchar *title = g_strdup_printf("%s", MSGtr(MESGtvmClient));
    gtk_window_set_title(GTK_WINDOW(d), title);
    g_free(title);
    gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER_ALWAYS);
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(d), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(d), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_icon(GTK_WINDOW(d), GTKprogramIcon());
    GtkWidget *vbx = gtk_vbox_new(FALSE, 7);
    gtk_container_set_border_width(GTK_CONTAINER(vbx), 7);
    gtk_container_add(GTK_CONTAINER(d), vbx);
    GtkWidget *lbl = gtk_label_new(MSGtr("Waiting for the server..."));
    gtk_box_pack_start(GTK_BOX(vbx), lbl, TRUE, TRUE, 7);
    GLADE_HOOKUP_OBJECT(d, lbl, "lblWait");
    GtkWidget *area = gtk_hbutton_box_new();
    gtk_button_box_set_layout(GTK_BUTTON_BOX(area), GTK_BUTTONBOX_END);
    gtk_box_pack_start(GTK_BOX(vbx), area, FALSE, FALSE, 0);
    GtkWidget *btn = GTKimageButton(d, MSGtr("_Cancel"), GTK_STOCK_CANCEL, "Cancel", "btnCancel");
    gtk_container_add(GTK_CONTAINER(area), btn);
    g_signal_connect(btn, "clicked", G_CALLBACK(onBoxCancel), NULL);
    g_signal_connect(d, "destroy", G_CALLBACK(onBoxGone), NULL);
    // The mark lets clicks on the box through pump; without it the Cancel button would be dead
    // during the wait. The 0 is enough because onBoxGone already handles the closing.
    GTKnetWaitAnswers(d, 0);
    gtk_widget_show_all(d);
    gtk_widget_grab_focus(btn);
}

static int plainWait(int fd, short events, int ms)
{
    struct pollfd p = {fd, events, 0};
    int r = poll(&p, 1, ms);
    // An interrupting signal is reported as a timeout, not as a failure.
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    return r > 0;
}

// Returns 1 when the socket is ready, 0 on timeout and -1 on failure or cancel. Even with ms at 0
// or below, it pumps and polls once.
static int guiWait(int fd, short events, int ms)
{
    GdkDisplay *d = gdk_display_get_default();
    if (!d || W.depth)
        return plainWait(fd, events, ms);
    W.depth++;
    gint64 enter = nowMs();
    if (!W.since)
        W.since = enter;
    // Many short waits add up to one stretch: leaving at 1000 ms and returning at 1040 keeps the
    // start, while returning at 1060 begins anew. The box's delay is measured from that start.
    if (!W.waitStart || enter - W.lastLeave > SLICE_MS)
        W.waitStart = enter;
    // One idle per action. High priority puts it ahead of GDK's event source, so held events are
    // back in the queue before the main loop dispatches newer ones.
    if (!W.endIdle)
        W.endIdle = g_idle_add_full(G_PRIORITY_HIGH, endAction, NULL, NULL);
    int xfd = ConnectionNumber(GDK_DISPLAY_XDISPLAY(d));
    gint64 end = nowMs() + (ms > 0 ? ms : 0);
    int r;
    for (;;) {
        pump(d);
        // Checked right after pump, which is where a Cancel click is handled. The flag outlives
        // this call, so the action's later waits end here too.
        if (W.cancelled) {
            r = -1;
            break;
        }
        gint64 now = nowMs();
        if (!W.box && now - W.waitStart >= BOX_AFTER_MS && !answeringShown()) {
            showBox();
            // Draws the new box before poll sleeps.
            pump(d);
        }
        GUItestHookReport();
        int left = now < end ? (int)(end - now) : 0;
        // Watching the X connection as well ends a slice early when input arrives, so Cancel
        // reacts at once.
        struct pollfd p[2] = {{fd, events, 0}, {xfd, POLLIN, 0}};
        GUIwatchAnswering(1);
        int n = poll(p, 2, left < SLICE_MS ? left : SLICE_MS);
        GUIwatchAnswering(0);
        if (n < 0 && errno != EINTR) {
            r = -1;
            break;
        }
        // Any returned event counts, including a hang-up or error, which the caller's next read or
        // write will then meet.
        if (n > 0 && p[0].revents) {
            r = 1;
            break;
        }
        if (nowMs() >= end) {
            r = 0;
            break;
        }
    }
    W.depth--;
    W.lastLeave = nowMs();
    return r;
}

void GTKnetWaitInstall(void)
{
    netSetWaitProc(guiWait);
}

static void onAnsweringGone(GtkWidget *, gpointer)
{
    // Only a window closed while a wait is running cancels; between waits its closing means
    // nothing here.
    if (W.depth)
        GTKnetWaitCancel();
}

void GTKnetWaitAnswers(GtkWidget *window, int cancels)
{
    if (!window)
        return;
    g_object_set_data(G_OBJECT(window), kAnswers, GINT_TO_POINTER(1));
    if (cancels)
        g_signal_connect(window, "destroy", G_CALLBACK(onAnsweringGone), NULL);
}

void GTKnetWaitCancel(void)
{
    // Ignored outside an action, where the flag would otherwise linger and fail the next action's
    // first wait.
    if (W.since)
        W.cancelled = 1;
}
