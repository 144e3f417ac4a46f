/*
 * Builds and runs the GUI's message boxes in two styles: a hand-built dialog with up to three
 * buttons, and a GTK message dialog with a single OK. For the first, buildBox makes the window and
 * an MsgBox record that the signal handlers share; then waitFor runs a nested main loop until the
 * box is destroyed, or GuiMessage returns at once and the destroy handler signals the answer to
 * the parent. The second goes through showKind, which blocks in the dialog or, while messages are
 * held, queues the text for an idle callback. Both shorten the text before a label has to lay it
 * out.
 */
#include "utils/msgbox.h"

#include "session/messages.h"
#include "session/utils.h"
#include "utils/gtkutils.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

// The kind itself is the index into this table and kMessageType, so both must keep the order of
// the GUI_MSG_ kinds, and a new kind needs an entry in each.
static const char *const kStock[] = {GTK_STOCK_DIALOG_INFO, GTK_STOCK_DIALOG_WARNING, GTK_STOCK_DIALOG_QUESTION,
                                     GTK_STOCK_DIALOG_ERROR};
static const GtkMessageType kMessageType[] = {GTK_MESSAGE_INFO, GTK_MESSAGE_WARNING, GTK_MESSAGE_QUESTION,
                                              GTK_MESSAGE_ERROR};

// A box shows at most this much of its text: a peer's text may be as long as a megabyte, and
// a label lays out such a text for minutes.
static const glong kShownChars = 4096;
// Lines have their own limit, since 4096 line feeds would pass the character limit and still make
// a hugely tall label.
static const int kShownLines = 200;

// An unknown kind falls back to info, which keeps the table lookups within bounds.
static int kindIndex(int kind)
{
    return kind >= GUI_MSG_INFO && kind <= GUI_MSG_ERROR ? kind : GUI_MSG_INFO;
}

// Depth 1 uses the window's own title, depth 2 that of the window it is transient for, and so on
// up the chain. Depth 0, a chain that ends too early, an empty title or one with a colon gives the
// client's name instead. The caller frees the result.
gchar *getTitleFromParent(GtkWidget *window, int depth)
{
    const char *title = NULL;
    if (window && depth > 0 && GTK_IS_WINDOW(window)) {
        GtkWindow *w = GTK_WINDOW(window);
        for (int i = 1; w && i < depth; i++)
            w = gtk_window_get_transient_for(w);
        title = w ? gtk_window_get_title(w) : NULL;
    }
    if (!title || !*title || strchr(title, ':'))
        return g_strdup(MSGtr(MESGtvmClient));
    // Cuts at the first hyphen that follows another kind of character: "Files-host1" gives "Files"
    // and "--a-b" gives "--a". A space before the hyphen stays in the result.
    for (const char *p = title; *p; p++)
        if (p > title && *p == '-' && p[-1] != '-')
            return g_strndup(title, p - title);
    return g_strdup(title);
}

// ---- the GuiMessageBox family ----

struct MsgBox {
    // Set, with a reference, for a modeless box only; a waiting box leaves it NULL.
    GtkWidget *parent;
    GtkWidget *box;
    GtkWidget *last;  // the button Escape presses
    GMainLoop *loop;  // NULL for a modeless box
    // Stays 0 until a button is pressed. That equals GUI_BTN_CLOSED, so a waiting box closed by
    // its frame needs no special case.
    int answer;
};

void GUIregisterNotifySignal(void)
{
    // The lookup makes repeated calls harmless, as GLib rejects a second signal of the same name
    // on a type.
    if (!g_signal_lookup("notify_dlg_destroyed", GTK_TYPE_WIDGET))
        g_signal_new("notify_dlg_destroyed", GTK_TYPE_WIDGET, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL, G_TYPE_NONE, 2,
                     G_TYPE_POINTER, G_TYPE_INT);
}

static void onButton(GtkButton *button, gpointer data)
{
    MsgBox *m = (MsgBox *)data;
    // The answer must be stored before the destroy call, which runs onDestroy synchronously. For a
    // modeless box that frees m, so nothing may touch m afterwards.
    m->answer = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "tvmxc-answer"));
    gtk_widget_destroy(m->box);
}

// Escape: the last button present, not the window-manager close that "close" would give.
static void onClose(GtkDialog *dialog, gpointer data)
{
    MsgBox *m = (MsgBox *)data;
    // GtkDialog's own handler for "close" runs after this one and would send the box a delete
    // event. Stopping comes before the click because the click destroys the dialog.
    g_signal_stop_emission_by_name(dialog, "close");
    if (m->last)
        gtk_button_clicked(GTK_BUTTON(m->last));
}

// Decides who frees the record. With a loop, waitFor still has to read the answer, so this only
// ends the loop; without one, nobody else is left and the record is freed here after the parent
// has been told.
static void onDestroy(GtkWidget *, gpointer data)
{
    MsgBox *m = (MsgBox *)data;
    if (m->loop) {
        g_main_loop_quit(m->loop);
        return;
    }
    if (m->answer == 0)
        m->answer = GUI_BTN_CLOSED_MODELESS;
    if (m->parent) {
        GUIregisterNotifySignal();
        // The reference taken in GuiMessage keeps the parent object valid here even when the box
        // goes because its parent window is being destroyed. The box is itself in destruction, so
        // a handler can use the pointer to tell which box it was, not to work with it further.
        g_signal_emit_by_name(m->parent, "notify_dlg_destroyed", m->box, m->answer);
        g_object_unref(m->parent);
    }
    g_free(m);
}

// The answer code travels on the button, so one click handler serves all three. Each call
// overwrites m->last, which means the order of the calls decides which button Escape presses.
static GtkWidget *addButton(MsgBox *m, GtkWidget *area, const char *label, int answer, const char *name)
{
    GtkWidget *b = gtk_button_new_with_mnemonic(label);
    g_object_set_data(G_OBJECT(b), "tvmxc-answer", GINT_TO_POINTER(answer));
    gtk_box_pack_start(GTK_BOX(area), b, FALSE, FALSE, 0);
    // Without this flag gtk_widget_grab_default would refuse the button later in buildBox.
    GTK_WIDGET_SET_FLAGS(b, GTK_CAN_DEFAULT);
    g_signal_connect(b, "clicked", G_CALLBACK(onButton), m);
    GLADE_HOOKUP_OBJECT(m->box, b, name);
    m->last = b;
    return b;
}

// Returns a box already shown but with no "destroy" handler: the caller must connect onDestroy,
// after setting either m->loop or m->parent, because those fields choose how the box ends. Returns
// NULL if the record can't be allocated.
static MsgBox *buildBox(GtkWidget *parent, int depth, const char *text, int kind, const char *first,
                        const char *second, const char *third)
{
    MsgBox *m = g_try_new0(MsgBox, 1);
    if (!m)
        return NULL;
    GtkWidget *box = gtk_dialog_new();
    m->box = box;
    gchar *title = getTitleFromParent(parent, depth);
    gtk_window_set_title(GTK_WINDOW(box), title);
    g_free(title);
    GtkWidget *top = parent ? gtk_widget_get_toplevel(parent) : NULL;
    // For a widget not yet placed in a window, gtk_widget_get_toplevel returns the outermost
    // container, hence the type check.
    if (top && GTK_IS_WINDOW(top)) {
        gtk_window_set_transient_for(GTK_WINDOW(box), GTK_WINDOW(top));
        // When the parent window is destroyed the box goes too, and a waiting call then returns as
        // if the box had been closed.
        gtk_window_set_destroy_with_parent(GTK_WINDOW(box), TRUE);
        GdkPixbuf *icon = gtk_window_get_icon(GTK_WINDOW(top));
        gtk_window_set_icon(GTK_WINDOW(box), icon ? icon : GTKprogramIcon());
    } else {
        gtk_window_set_icon(GTK_WINDOW(box), GTKprogramIcon());
    }
    gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER_ALWAYS);
    gtk_window_set_modal(GTK_WINDOW(box), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(box), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(box), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_gravity(GTK_WINDOW(box), GDK_GRAVITY_CENTER);
    GLADE_HOOKUP_OBJECT(box, box, "MessageDlg");

    GtkWidget *vbox = GTK_DIALOG(box)->vbox;
    GLADE_HOOKUP_OBJECT(box, vbox, "vbxDialog");
    GtkWidget *row = gtk_hbox_new(FALSE, 7);
    gtk_container_set_border_width(GTK_CONTAINER(row), 7);
    gtk_box_pack_start(GTK_BOX(vbox), row, TRUE, TRUE, 0);
    GLADE_HOOKUP_OBJECT(box, row, "hbxMessage");
    GtkWidget *img = gtk_image_new_from_stock(kStock[kindIndex(kind)], GTK_ICON_SIZE_DIALOG);
    gtk_box_pack_start(GTK_BOX(row), img, FALSE, FALSE, 7);
    GLADE_HOOKUP_OBJECT(box, img, "imgType");
    gchar *shown = GTKshortText(text, kShownChars, kShownLines);
    GtkWidget *label = gtk_label_new(shown);
    g_free(shown);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_LEFT);
    gtk_box_pack_start(GTK_BOX(row), label, TRUE, FALSE, 7);
    GTKfitLabel(label);
    GLADE_HOOKUP_OBJECT(box, label, "lblMessage");

    GtkWidget *area = GTK_DIALOG(box)->action_area;
    gtk_button_box_set_layout(GTK_BUTTON_BOX(area), GTK_BUTTONBOX_END);
    GLADE_HOOKUP_OBJECT(box, area, "hbxButton");
    // The first button gets the focus and the default. If there is no first button the third gets
    // them, which lets a caller make its last choice the one Enter picks.
    GtkWidget *focus = NULL;
    if (first)
        focus = addButton(m, area, first, GUI_BTN_FIRST, "btnFirst");
    if (second)
        addButton(m, area, second, GUI_BTN_SECOND, "btnSecond");
    if (third) {
        GtkWidget *b = addButton(m, area, third, GUI_BTN_THIRD, "btnThird");
        if (!first)
            focus = b;
    }
    if (focus) {
        gtk_widget_grab_focus(focus);
        gtk_widget_grab_default(focus);
    }
    g_signal_connect(box, "close", G_CALLBACK(onClose), m);
    gtk_widget_show_all(box);
    GTKwindowMoveToCenter(box);
    return m;
}

// Connecting after the box is shown loses nothing, because no event is dispatched until the loop
// runs. The GDK lock is released around the loop, since GDK takes it again for each event it
// dispatches; the caller must therefore hold it on entry.
static int waitFor(MsgBox *m)
{
    m->loop = g_main_loop_new(NULL, FALSE);
    g_signal_connect(m->box, "destroy", G_CALLBACK(onDestroy), m);
    gtk_window_present(GTK_WINDOW(m->box));
    GDK_THREADS_LEAVE();
    g_main_loop_run(m->loop);
    GDK_THREADS_ENTER();
    g_main_loop_unref(m->loop);
    int answer = m->answer;
    g_free(m);
    return answer;
}

// A box that can't be built gives 0, the same as one closed without a button, so callers should
// treat 0 as no consent.
int GuiMessageBox(GtkWidget *parent, int depth, const char *text, int kind, const char *first, const char *second,
                  const char *third)
{
    MsgBox *m = buildBox(parent, depth, text, kind, first, second, third);
    return m ? waitFor(m) : 0;
}

GtkWidget *GuiMessage(GtkWidget *parent, int depth, const char *text, int kind, const char *first,
                      const char *second, const char *third)
{
    if (!parent)
        return (GtkWidget *)GINT_TO_POINTER(GuiMessageBox(NULL, depth, text, kind, first, second, third));
    MsgBox *m = buildBox(parent, depth, text, kind, first, second, third);
    if (!m)
        return NULL;
    m->parent = GTK_WIDGET(g_object_ref(parent));
    // m->loop is still NULL here, which is how onDestroy knows to emit the signal and free the
    // record.
    g_signal_connect(m->box, "destroy", G_CALLBACK(onDestroy), m);
    gtk_window_present(GTK_WINDOW(m->box));
    return m->box;
}

// The box's texts, kept on it: what was shown, and how many texts were only counted.
struct BoxTexts {
    GString *shown;
    unsigned more;
};

static void freeBoxTexts(gpointer p)
{
    BoxTexts *t = (BoxTexts *)p;
    g_string_free(t->shown, TRUE);
    g_free(t);
}

// Texts gather in a BoxTexts record attached to the box rather than in the label, because the
// label also carries the "(+N)" line, which would otherwise pile up with each call. A NULL box, or
// one without the message label, is ignored.
void GuiMessageAppend(GtkWidget *box, const char *text, unsigned more)
{
    GtkWidget *label = box ? lookup_widget(box, "lblMessage") : NULL;
    if (!label || !GTK_IS_LABEL(label))
        return;
    BoxTexts *t = (BoxTexts *)g_object_get_data(G_OBJECT(box), "tvmxc-texts");
    if (!t) {
        t = g_new0(BoxTexts, 1);
        // The first append starts from what the label shows, that is the box's original text as
        // already shortened.
        t->shown = g_string_new(gtk_label_get_text(GTK_LABEL(label)));
        g_object_set_data_full(G_OBJECT(box), "tvmxc-texts", t, freeBoxTexts);
    }
    t->more += more;
    // The 2 stands for the blank line between texts. With 4000 characters present, a text of 94
    // just fits and one of 95 is only counted.
    if (text && g_utf8_strlen(t->shown->str, -1) + g_utf8_strlen(text, -1) + 2 <= kShownChars) {
        g_string_append(t->shown, "\n\n");
        g_string_append(t->shown, text);
    } else if (text) {
        t->more++;
    }
    // Applied again because texts within the character limit may together still exceed the line
    // limit.
    gchar *shown = GTKshortText(t->shown->str, kShownChars, kShownLines);
    if (t->more) {
        gchar *counted = g_strdup_printf("%s\n\n(+%u)", shown, t->more);
        g_free(shown);
        shown = counted;
    }
    gtk_label_set_text(GTK_LABEL(label), shown);
    g_free(shown);
}

int GuiIsOverwrite(GtkWidget *parent, const char *path, int depth)
{
    char text[1024];
    snprintf(text, sizeof text, MSGtrf(MESGWarnFileExists_s), path ? path : "");
    // snprintf may cut a long path in the middle of a UTF-8 character; this drops the broken end.
    gchar *cut = GTKsafeText(text, sizeof text - 1);
    int r = GuiMessageBox(parent, depth, cut, GUI_MSG_QUESTION, MSGtr("_Yes"), MSGtr("_No"), NULL);
    g_free(cut);
    return r == GUI_BTN_FIRST;
}

// Yes gives 7, No gives 8 and Cancel gives 2; Escape presses Cancel and so gives 2 as well.
// Closing the window by its frame gives 0, so callers must handle both 0 and 2 as not answered.
int GuiIsSaveChanges(GtkWidget *parent, int depth)
{
    switch (GuiMessageBox(parent, depth, MSGtr(MESGWarnFileSaveChanges), GUI_MSG_QUESTION, MSGtr("_Yes"),
                          MSGtr("_No"), MSGtr("_Cancel"))) {
    case GUI_BTN_FIRST:
        return 7;
    case GUI_BTN_SECOND:
        return 8;
    case GUI_BTN_THIRD:
        return 2;
    default:
        return 0;
    }
}

int GuiIsDeleteFile(GtkWidget *parent, int several, int depth)
{
    const char *text = MSGtr(several ? MESGWarnFilesDeleteConfirm : MESGWarnFileDeleteConfirm);
    // Yes sits in the second place and the first is left empty, so No has the focus and the
    // default and is also what Escape presses.
    return GuiMessageBox(parent, depth, text, GUI_MSG_QUESTION, NULL, MSGtr("_Yes"), MSGtr("_No")) == GUI_BTN_SECOND;
}

// ---- the ShowMessage family ----

static void showKind(GtkWidget *parent, int kind, int depth, const char *text);

namespace {
int s_deferred;  // holds of GuiDeferMessages
// One held message. The text is an untranslated copy owned by the record, and showKind translates
// it when it is finally shown.
struct LaterBox {
    GtkWidget *parent;  // a reference, or NULL
    int kind, depth;
    gchar *text;
};
GList *s_later;  // LaterBox, waiting for their idle

gboolean showLater(gpointer p)
{
    LaterBox *b = (LaterBox *)p;
    // Taken off the list before showing, because the dialog runs a nested loop in which the same
    // text may rightly be queued again. If a hold is still in force, showKind queues the text
    // afresh instead of dropping it as a duplicate.
    s_later = g_list_remove(s_later, b);
    // A parent closed meanwhile gives no title and no place.
    GtkWidget *parent = b->parent && GTK_WIDGET_VISIBLE(gtk_widget_get_toplevel(b->parent)) ? b->parent : NULL;
    showKind(parent, b->kind, b->depth, b->text);
    if (b->parent)
        g_object_unref(b->parent);
    g_free(b->text);
    delete b;
    return FALSE;
}
}  // namespace

void GuiDeferMessages(int hold)
{
    s_deferred += hold ? 1 : -1;
    // A surplus release must not leave the count at -1, which showKind would take for a hold.
    if (s_deferred < 0)
        s_deferred = 0;
}

static void showKind(GtkWidget *parent, int kind, int depth, const char *text)
{
    if (s_deferred) {
        // Only the texts are compared, so an equal text with another parent or kind is dropped too
        // while the first one waits.
        for (GList *l = s_later; l; l = l->next)
            if (strcmp(((LaterBox *)l->data)->text, text ? text : "") == 0)
                return;  // the same check again (a press repeated): told once
        LaterBox *b = new LaterBox{parent ? GTK_WIDGET(g_object_ref(parent)) : NULL, kind, depth, g_strdup(text ? text : "")};
        s_later = g_list_append(s_later, b);
        g_idle_add(showLater, b);
        return;
    }
    const char *tr = text && *text ? MSGtr(text) : "";
    gchar *shown = GTKshortText(tr, kShownChars, kShownLines);
    GtkWidget *top = parent ? gtk_widget_get_toplevel(parent) : NULL;
    GtkWindow *pw = top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : NULL;
    // The text is passed through "%s", so a percent sign in it isn't read as a format.
    GtkWidget *d = gtk_message_dialog_new(pw, (GtkDialogFlags)(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          kMessageType[kindIndex(kind)], GTK_BUTTONS_NONE, "%s", shown);
    g_free(shown);
    GtkWidget *ok = gtk_dialog_add_button(GTK_DIALOG(d), MSGtr("_OK"), GTK_RESPONSE_OK);
    GLADE_HOOKUP_OBJECT(d, d, "MessageDlg");
    GLADE_HOOKUP_OBJECT(d, ok, "btnOK");
    GTKfitLabel(GTK_MESSAGE_DIALOG(d)->label);
    GLADE_HOOKUP_OBJECT(d, GTK_MESSAGE_DIALOG(d)->label, "lblMessage");
    GLADE_HOOKUP_OBJECT(d, GTK_MESSAGE_DIALOG(d)->image, "imgType");
    gchar *title = getTitleFromParent(parent, depth);
    gtk_window_set_title(GTK_WINDOW(d), title);
    g_free(title);
    GdkPixbuf *icon = pw ? gtk_window_get_icon(pw) : NULL;
    gtk_window_set_icon(GTK_WINDOW(d), icon ? icon : GTKprogramIcon());
    gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER_ALWAYS);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
    // Held over the run: a parent destroyed meanwhile takes the box with it.
    g_object_ref(d);
    gtk_dialog_run(GTK_DIALOG(d));
    // Harmless if the box was already destroyed during the run, as the reference keeps the pointer
    // valid until the next line.
    gtk_widget_destroy(d);
    g_object_unref(d);
}

void ShowMessage(GtkWidget *parent, int isError, int depth, const char *text)
{
    showKind(parent, isError ? GUI_MSG_ERROR : GUI_MSG_WARNING, depth, text);
}

void ShowErrorMessage(GtkWidget *parent, int depth, const char *text)
{
    showKind(parent, GUI_MSG_ERROR, depth, text);
}

void ShowWarningMessage(GtkWidget *parent, int depth, const char *text)
{
    showKind(parent, GUI_MSG_WARNING, depth, text);
}

void ShowInfoMessage(GtkWidget *parent, int depth, const char *text)
{
    showKind(parent, GUI_MSG_INFO, depth, text);
}

// Formats into 2048 bytes and cuts the rest; GTKsafeText then removes a character split at the
// end. The copy can be freed right after the call even when messages are held, since showKind
// duplicates the text.
void ShowMessagef(GtkWidget *parent, int isError, int depth, const char *format, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    gchar *cut = GTKsafeText(text, sizeof text - 1);
    ShowMessage(parent, isError, depth, cut);
    g_free(cut);
}

// Shows nothing when no error text is recorded. A result of 128 makes it an error box, and other
// results a warning.
void ShowLastError(GtkWidget *parent, int result)
{
    const char *err = UTILSgetLastErrorMsg();
    if (err && *err)
        ShowMessage(parent, result == 128, 1, err);
}
