// The file-name dialog ("Save As") and the about box.
#include "dialogs/gui.h"

#include "session/messages.h"
#include "session/program.h"
#include "session/utils.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <string.h>

// Builds two GTK windows by hand: a modal file-name prompt and a borderless about box. RunFileName
// drives the prompt through gtk_dialog_run, checks the text after each Save and asks again until
// it passes, the user cancels or the dialog goes away. fileNameDlg marks the prompt as open and is
// cleared by its destroy handler, which is how the loop learns that the dialog vanished beneath
// it. RunAboutDlg runs no loop: it shows its window and returns, and the window's own press, key
// and logo handlers destroy it.
const char *const kProductPageUrl = "http://www.tolvar.example/vimora";

static GtkWidget *fileNameDlg;

// Connected to the dialog's destroy signal, so it runs whoever destroyed it. RunFileName tests the
// cleared pointer after gtk_dialog_run and again after the warning, before it uses the dialog any
// further.
static void clearFileName(GtkWidget *, gpointer)
{
    fileNameDlg = NULL;
}

static GtkWidget *iconButton(GtkWidget *d, const char *text, const char *stock, const char *suffix)
{
    return GTKimageButton(d, text, stock, suffix);
}

// Escape: Cancel, not the window-manager close.
static void escapeCancels(GtkDialog *dialog, gpointer)
{
    // Stopping the emission keeps GtkDialog's default handler from turning Escape into a delete
    // event, which would end the run with -4 instead of 2.
    g_signal_stop_emission_by_name(dialog, "close");
    gtk_dialog_response(dialog, 2);
}

static GtkWidget *buildFileName(GtkWidget *parent, const char *name)
{
    GtkWidget *d = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(d), MSGtr("Save As"));
    gtk_container_set_border_width(GTK_CONTAINER(d), 7);
    gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(d), TRUE);
    GtkWidget *top = parent ? gtk_widget_get_toplevel(parent) : NULL;
    if (top && GTK_IS_WINDOW(top))
        gtk_window_set_transient_for(GTK_WINDOW(d), GTK_WINDOW(top));
    gtk_window_set_icon(GTK_WINDOW(d), GTKprogramIcon());
    gtk_dialog_set_has_separator(GTK_DIALOG(d), FALSE);
    GdkGeometry hints;
    memset(&hints, 0, sizeof hints);
    hints.max_width = 600;
    hints.max_height = 30;
    gtk_window_set_geometry_hints(GTK_WINDOW(d), NULL, &hints, GDK_HINT_MAX_SIZE);
    GLADE_HOOKUP_OBJECT(d, d, "FileNameDlg");
    GtkWidget *vbx = GTK_DIALOG(d)->vbox;
    GLADE_HOOKUP_OBJECT(d, vbx, "vbxDialog");
    GtkWidget *hbx = gtk_hbox_new(FALSE, 7);
    gtk_container_set_border_width(GTK_CONTAINER(hbx), 7);
    gtk_box_pack_start(GTK_BOX(vbx), hbx, TRUE, TRUE, 0);
    GLADE_HOOKUP_OBJECT(d, hbx, "hbxDialog");
    GtkWidget *lbl = gtk_label_new_with_mnemonic(MSGtr("_File Name:"));
    gtk_box_pack_start(GTK_BOX(hbx), lbl, FALSE, FALSE, 0);
    GLADE_HOOKUP_OBJECT(d, lbl, "lblFilename");
    GtkWidget *edt = gtk_entry_new();
    // The limit counts characters, so a name outside ASCII can still take more than 255 bytes.
    gtk_entry_set_max_length(GTK_ENTRY(edt), 255);
    // Enter in the entry presses the default button, Save, and so ends the run with response 4.
    gtk_entry_set_activates_default(GTK_ENTRY(edt), TRUE);
    gchar *valid = GTKsafeText(name ? name : "", 0);
    gtk_entry_set_text(GTK_ENTRY(edt), valid);
    g_free(valid);
    gtk_label_set_mnemonic_widget(GTK_LABEL(lbl), edt);
    gtk_box_pack_start(GTK_BOX(hbx), edt, TRUE, TRUE, 0);
    GLADE_HOOKUP_OBJECT(d, edt, "edtFilename");
    GtkWidget *area = GTK_DIALOG(d)->action_area;
    gtk_button_box_set_layout(GTK_BUTTON_BOX(area), GTK_BUTTONBOX_END);
    GLADE_HOOKUP_OBJECT(d, area, "hbxButton");
    GtkWidget *save = iconButton(d, N_("_Save"), GTK_STOCK_SAVE, "Save");
    GTK_WIDGET_SET_FLAGS(save, GTK_CAN_DEFAULT);
    gtk_dialog_add_action_widget(GTK_DIALOG(d), save, 4);
    GtkWidget *cancel = iconButton(d, N_("_Cancel"), GTK_STOCK_CANCEL, "Cancel");
    GTK_WIDGET_SET_FLAGS(cancel, GTK_CAN_DEFAULT);
    gtk_dialog_add_action_widget(GTK_DIALOG(d), cancel, 2);
    // Works only on a button that has GTK_CAN_DEFAULT and already sits in the window, so it
    // follows gtk_dialog_add_action_widget.
    gtk_widget_grab_default(save);
    g_signal_connect(d, "close", G_CALLBACK(escapeCancels), NULL);
    gtk_widget_show_all(d);
    gtk_widget_grab_focus(edt);
    return d;
}

// On 4 the old *name is freed and replaced by a malloc'd text, so *name must be NULL or come from
// malloc. With any other result *name is left as it was.
int RunFileName(GtkWidget *parent, char **name, const char *extension)
{
    if (fileNameDlg)
        return 0;
    GtkWidget *d = buildFileName(parent, name ? *name : NULL);
    fileNameDlg = d;
    g_signal_connect(d, "destroy", G_CALLBACK(clearFileName), NULL);
    char *checked = NULL;
    int r;
    for (;;) {
        r = gtk_dialog_run(GTK_DIALOG(d));
        // Cancel and close leave here, and so does a destroy during the run: the entry must not be
        // looked up in a destroyed dialog.
        if (r != 4 || !fileNameDlg)
            break;
        GtkWidget *edt = lookup_widget(d, "edtFilename");
        checked = strdup(gtk_entry_get_text(GTK_ENTRY(edt)));
        if (checked && GuiCheckFilename(&checked, extension, 0))
            break;
        free(checked);
        // Keeps checked NULL unless the check accepted the text; the code after the loop would
        // otherwise free the refused text a second time.
        checked = NULL;
        ShowWarningMessage(d, 3, UTILSgetLastErrorMsg());
        // The dialog can be destroyed while the warning is up, for instance together with its
        // parent. That counts as closed, and the entry is not touched again.
        if (!fileNameDlg) {
            r = GTK_RESPONSE_DELETE_EVENT;
            break;
        }
        gtk_widget_grab_focus(edt);
    }
    if (fileNameDlg)
        gtk_widget_destroy(d);
    if (r == 4 && checked && name) {
        free(*name);
        *name = checked;
    } else {
        free(checked);
        // Save with nowhere to store the text, as when name is NULL, is reported as Cancel. A
        // result of 4 therefore always means that *name was replaced.
        if (r == 4)
            r = 2;
    }
    return r;
}

// ---- about box ----

// The product logo: a dark band with the product's initials drawn as blocks.
static GdkPixbuf *logoPixbuf(void)
{
    GdkPixbuf *pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 150, 34);
    if (!pb)
        return NULL;
    // The colour is written as red, green, blue, alpha; this pixbuf has no alpha channel, so the
    // last byte has no effect.
    gdk_pixbuf_fill(pb, 0x1f4e9cff);
    static const int blocks[][4] = {{10, 6, 30, 6}, {22, 6, 6, 22}, {48, 6, 6, 22}, {54, 22, 10, 6}, {64, 6, 6, 22}};
    for (const auto &b : blocks) {
        // A subpixbuf shares its parent's pixels, so filling it paints into pb. Entries are x, y,
        // width and height and must stay inside 150 by 34: here the lowest edge is 6 + 22 = 28 and
        // the rightmost 64 + 6 = 70.
        GdkPixbuf *s = gdk_pixbuf_new_subpixbuf(pb, b[0], b[1], b[2], b[3]);
        gdk_pixbuf_fill(s, 0xffffffff);
        g_object_unref(s);
    }
    return pb;
}

static gboolean aboutPressed(GtkWidget *, GdkEventButton *, gpointer window)
{
    gtk_widget_destroy(GTK_WIDGET(window));
    return TRUE;
}

static gboolean aboutKey(GtkWidget *window, GdkEventKey *event, gpointer)
{
    if (event->keyval != GDK_Escape)
        return FALSE;
    gtk_widget_destroy(window);
    return TRUE;
}

static void aboutLogo(GtkButton *, gpointer window)
{
    // The browser call takes the window as its parent, so it comes before the destroy.
    GuiShowBrowser(GTK_WIDGET(window), kProductPageUrl);
    gtk_widget_destroy(GTK_WIDGET(window));
}

static GtkWidget *placed(GtkWidget *w, GtkWidget *fixed, int x, int y, int width, int height)
{
    gtk_fixed_put(GTK_FIXED(fixed), w, x, y);
    gtk_widget_set_size_request(w, width, height);
    return w;
}

void RunAboutDlg(GtkWidget *parent, int position)
{
    GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
    gtk_container_set_border_width(GTK_CONTAINER(w), 1);
    gtk_window_set_modal(GTK_WINDOW(w), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(w), FALSE);
    gtk_window_set_title(GTK_WINDOW(w), MSGtr(MESGtvmClient));
    GtkWidget *top = parent ? gtk_widget_get_toplevel(parent) : NULL;
    // The position takes effect only under a parent window. The main window's About command passes
    // 1, which is GTK_WIN_POS_CENTER.
    if (top && GTK_IS_WINDOW(top)) {
        gtk_window_set_transient_for(GTK_WINDOW(w), GTK_WINDOW(top));
        gtk_window_set_destroy_with_parent(GTK_WINDOW(w), TRUE);
        gtk_window_set_position(GTK_WINDOW(w), (GtkWindowPosition)position);
    }
    GLADE_HOOKUP_OBJECT(w, w, "AboutDlg");
    GtkWidget *box = gtk_event_box_new();
    GTK_WIDGET_SET_FLAGS(box, GTK_CAN_FOCUS | GTK_CAN_DEFAULT);
    gtk_container_add(GTK_CONTAINER(w), box);
    GLADE_HOOKUP_OBJECT(w, box, "box");
    GtkWidget *fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(box), fixed);
    GLADE_HOOKUP_OBJECT(w, fixed, "fixed");
    GLADE_HOOKUP_OBJECT(w, placed(create_pixmap("splashed.png"), fixed, 0, 0, 525, 350), "imgAbout");
    GtkWidget *product = gtk_label_new(NULL);
    gtk_label_set_markup(GTK_LABEL(product), "<b>Tolvar Vimora Client for Linux</b>");
    gtk_label_set_line_wrap(GTK_LABEL(product), TRUE);
    gtk_misc_set_alignment(GTK_MISC(product), 0, 0.5);
    GLADE_HOOKUP_OBJECT(w, placed(product, fixed, 130, 190, 360, 38), "lblProduct");
    gchar *v = g_strconcat("Version: ", szTvMFileVersion, NULL);
    GtkWidget *version = gtk_label_new(v);
    g_free(v);
    gtk_label_set_line_wrap(GTK_LABEL(version), TRUE);
    gtk_misc_set_alignment(GTK_MISC(version), 0, 0.5);
    GLADE_HOOKUP_OBJECT(w, placed(version, fixed, 130, 225, 360, 45), "lblVersion");
    GtkWidget *button = gtk_button_new();
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    gtk_button_set_focus_on_click(GTK_BUTTON(button), FALSE);
    // The logo opens a browser, so it is kept out of the keyboard focus: Enter or Space cannot
    // press it, and the focus stays on the event box.
    GTK_WIDGET_UNSET_FLAGS(button, GTK_CAN_FOCUS);
    GdkPixbuf *logo = logoPixbuf();
    GtkWidget *img = gtk_image_new_from_pixbuf(logo);
    // The image holds its own reference to the pixbuf. When no pixbuf could be made, the image is
    // simply empty and the button still works.
    if (logo)
        g_object_unref(logo);
    gtk_container_add(GTK_CONTAINER(button), img);
    GLADE_HOOKUP_OBJECT(w, placed(button, fixed, 359, 10, 156, 40), "button");
    GLADE_HOOKUP_OBJECT(w, img, "imgButton");
    g_signal_connect(box, "button-press-event", G_CALLBACK(aboutPressed), w);
    g_signal_connect(w, "key-press-event", G_CALLBACK(aboutKey), NULL);
    g_signal_connect(button, "clicked", G_CALLBACK(aboutLogo), w);
    gtk_widget_show_all(w);
    gtk_widget_grab_focus(box);
    gtk_window_present(GTK_WINDOW(w));
}
