// The authentication prompt of the connection server's challenges. The answer is never
// written to a trace, debug line or log row.
#include "dialogs/gui.h"

#include "session/messages.h"
#include "session/utils.h"
#include "utils/gtkutils.h"

#include <gtk/gtk.h>
#include <string.h>

// Builds a modal dialog around a question, blocks in a nested main loop until it is answered, and
// hands the typed text back as a heap copy. This pointer is set while the dialog exists and
// cleared by its "destroy" signal, so it serves both to refuse a second prompt and to tell, after
// the loop, whether the widget is still there. Button responses are 1 for OK and 2 for Cancel, and
// Escape is turned into 2.
static GtkWidget *promptDlg;

static void clearPrompt(GtkWidget *, gpointer)
{
    promptDlg = NULL;
}

// Escape presses Cancel (response 2) rather than closing the window.
static void escapeCancels(GtkDialog *dialog, gpointer)
{
    // Handlers connected this way run before GTK's own "close" handler, which would send a delete
    // event and make the run return GTK_RESPONSE_DELETE_EVENT instead of 2.
    g_signal_stop_emission_by_name(dialog, "close");
    gtk_dialog_response(dialog, 2);
}

// Returns 1 for OK, 2 for Cancel or Escape, 0 when a prompt is already open, and a negative GTK
// code when the window is closed or destroyed. The answer is written only on 1 and is then the
// caller's to free().
int RunAuthPromptDlg(GtkWidget *parent, const char *prompt, int secret, char **answer)
{
    if (promptDlg)
        return 0;
    GtkWidget *d = gtk_dialog_new();
    promptDlg = d;
    g_signal_connect(d, "destroy", G_CALLBACK(clearPrompt), NULL);
    gtk_window_set_title(GTK_WINDOW(d), MSGtr(MESGdlgAuthentication));
    gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(d), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_icon(GTK_WINDOW(d), GTKprogramIcon());
    gtk_window_set_default_size(GTK_WINDOW(d), 400, 100);
    gtk_window_set_resizable(GTK_WINDOW(d), TRUE);
    GdkGeometry hints;
    memset(&hints, 0, sizeof hints);
    hints.max_width = 500;
    hints.max_height = 300;
    gtk_window_set_geometry_hints(GTK_WINDOW(d), NULL, &hints, GDK_HINT_MAX_SIZE);
    gtk_dialog_set_has_separator(GTK_DIALOG(d), FALSE);
    // The parent may be any widget inside a window; one not yet placed in a window yields a
    // toplevel that is no GtkWindow, hence the check.
    GtkWidget *top = parent ? gtk_widget_get_toplevel(parent) : NULL;
    if (top && GTK_IS_WINDOW(top))
        gtk_window_set_transient_for(GTK_WINDOW(d), GTK_WINDOW(top));
    GLADE_HOOKUP_OBJECT(d, d, "AuthPromptDlg");

    GtkWidget *box = gtk_vbox_new(FALSE, 7);
    gtk_container_set_border_width(GTK_CONTAINER(box), 6);
    gtk_box_pack_start(GTK_BOX(GTK_DIALOG(d)->vbox), box, TRUE, TRUE, 0);
    GLADE_HOOKUP_OBJECT(d, box, "vbxDialog");
    GtkWidget *scr = gtk_scrolled_window_new(NULL, NULL);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scr), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scr), GTK_SHADOW_IN);
    gtk_box_pack_start(GTK_BOX(box), scr, TRUE, TRUE, 0);
    GLADE_HOOKUP_OBJECT(d, scr, "scrPrompt");
    GtkWidget *text = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(text), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(text), GTK_WRAP_WORD);
    if (prompt) {
        // A text buffer refuses invalid UTF-8 whole: show what can be shown.
        gchar *valid = GTKsafeText(prompt, 0);
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(text)), valid, -1);
        g_free(valid);
    }
    gtk_container_add(GTK_CONTAINER(scr), text);
    GLADE_HOOKUP_OBJECT(d, text, "txtPrompt");
    GtkWidget *entry = gtk_entry_new();
    // Enter in the entry presses the default button, which is OK once it grabs the default below.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    if (secret) {
        gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
        gtk_entry_set_invisible_char(GTK_ENTRY(entry), '*');
    }
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
    GLADE_HOOKUP_OBJECT(d, entry, "edtAnswer");

    GtkWidget *area = GTK_DIALOG(d)->action_area;
    gtk_button_box_set_layout(GTK_BUTTON_BOX(area), GTK_BUTTONBOX_END);
    GtkWidget *ok = gtk_button_new_with_mnemonic(MSGtr("_OK"));
    gtk_button_set_image(GTK_BUTTON(ok), gtk_image_new_from_stock(GTK_STOCK_OK, GTK_ICON_SIZE_BUTTON));
    GTK_WIDGET_SET_FLAGS(ok, GTK_CAN_DEFAULT);
    gtk_dialog_add_action_widget(GTK_DIALOG(d), ok, 1);
    GLADE_HOOKUP_OBJECT(d, ok, "btnOK");
    GtkWidget *cancel = gtk_button_new_with_mnemonic(MSGtr("_Cancel"));
    gtk_button_set_image(GTK_BUTTON(cancel), gtk_image_new_from_stock(GTK_STOCK_CANCEL, GTK_ICON_SIZE_BUTTON));
    GTK_WIDGET_SET_FLAGS(cancel, GTK_CAN_DEFAULT);
    gtk_dialog_add_action_widget(GTK_DIALOG(d), cancel, 2);
    GLADE_HOOKUP_OBJECT(d, cancel, "btnCancel");
    g_signal_connect(d, "close", G_CALLBACK(escapeCancels), NULL);
    gtk_widget_grab_default(ok);
    gtk_widget_show_all(d);
    // The text view comes earlier in the focus order, so the entry takes the focus explicitly.
    gtk_widget_grab_focus(entry);

    int r = gtk_dialog_run(GTK_DIALOG(d));
    // The entry's text belongs to the widget, so it is copied before the dialog is destroyed.
    if (r == 1 && answer)
        *answer = strdup(gtk_entry_get_text(GTK_ENTRY(entry)));
    else if (r == 2)
        UTILSsetLastErrorMsg("");
    // A dialog destroyed during the loop has already cleared the pointer, and destroying it again
    // would touch a dead widget.
    if (promptDlg)
        gtk_widget_destroy(d);
    return r;
}
