// The certificate accept dialog and the certificate viewer. Every certificate text comes from
// whoever made the certificate: it is made valid UTF-8 and shown as plain text (bold only
// through escaped markup).
#include "dialogs/gui.h"

#include "foundation/tls.h"
#include "session/messages.h"
#include "utils/gtkutils.h"

#include <gtk/gtk.h>
#include <stdlib.h>
#include <string.h>

static GtkWidget *acceptDlg;
static gchar *acceptPeer;
static GtkWidget *viewDlg;

static void clearSlot(GtkWidget *, gpointer slot)
{
    *(GtkWidget **)slot = NULL;
}

// A size request that only ever grows the natural size: the widget takes at least
// width by height and all its contents need.
struct MinimumSize {
    int width, height;
};

static void atLeast(GtkWidget *, GtkRequisition *r, gpointer size)
{
    const MinimumSize *m = (const MinimumSize *)size;
    r->width = MAX(r->width, m->width);
    r->height = MAX(r->height, m->height);
}

static void setMinimumSize(GtkWidget *w, const MinimumSize *size)
{
    g_signal_connect_after(w, "size-request", G_CALLBACK(atLeast), (gpointer)size);
}

static const MinimumSize kAcceptSize = {475, 120}, kValueHeight = {0, 32}, kViewSize = {940, 420};

// Escape presses the button instead of closing the window.
static void closePresses(GtkDialog *dialog, gpointer button)
{
    g_signal_stop_emission_by_name(dialog, "close");
    gtk_button_clicked(GTK_BUTTON(button));
}

static GtkWidget *leftLabel(const char *text, int markup)
{
    GtkWidget *l = gtk_label_new(NULL);
    if (markup)
        gtk_label_set_markup(GTK_LABEL(l), text);
    else
        gtk_label_set_text(GTK_LABEL(l), text);
    gtk_misc_set_alignment(GTK_MISC(l), 0, 0.5);
    return l;
}

// Cuts a valid text after its first max characters; 1 when it was cut.
static int cutChars(gchar *valid, glong max)
{
    if (g_utf8_strlen(valid, -1) <= max)
        return 0;
    *g_utf8_offset_to_pointer(valid, max) = 0;
    return 1;
}

// A valid text on one line: its line and paragraph ends shown as spaces, so that a value
// takes no more lines than its length needs.
static gchar *oneLine(gchar *valid)
{
    GString *out = g_string_sized_new(strlen(valid));
    for (const gchar *p = valid; *p; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029)
            g_string_append_c(out, ' ');
        else
            g_string_append_len(out, p, g_utf8_next_char(p) - p);
    }
    g_free(valid);
    return g_string_free(out, FALSE);
}

// The accept dialog wraps its two values in a window that cannot grow: a value longer than
// this many characters is cut (and ends in an ellipsis) so that the window fits the screen.
static const glong kAcceptValueChars = 64;  // 32 lines of a large theme font at 255

// A certificate field as shown: the placeholder when missing or empty, else on one line;
// with a bound, at most that many characters.
static void setValue(GtkWidget *label, char *value, int bold, glong bound = 0)
{
    if (!value || !*value) {
        gtk_label_set_text(GTK_LABEL(label), MESGnotPartOfCert);
    } else {
        gchar *valid = oneLine(GTKsafeText(value, 0));
        if (bound && cutChars(valid, bound)) {
            gchar *ended = g_strconcat(valid, "\xe2\x80\xa6", NULL);
            g_free(valid);
            valid = ended;
        }
        if (bold) {
            gchar *m = g_markup_printf_escaped("<b>%s</b>", valid);
            gtk_label_set_markup(GTK_LABEL(label), m);
            g_free(m);
        } else {
            gtk_label_set_text(GTK_LABEL(label), valid);
        }
        g_free(valid);
    }
    if (value)
        VXW_get_name_buf_free(value);
}

GtkWidget *create_CertificateAcceptDlg(VxwCert *)
{
    GtkWidget *d = gtk_dialog_new();
    setMinimumSize(d, &kAcceptSize);
    gtk_container_set_border_width(GTK_CONTAINER(d), 7);
    gtk_window_set_title(GTK_WINDOW(d), MSGtr(MESGtvmClient));
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(d), FALSE);
    gtk_dialog_set_has_separator(GTK_DIALOG(d), FALSE);
    gtk_window_set_icon(GTK_WINDOW(d), GTKprogramIcon());
    GLADE_HOOKUP_OBJECT(d, d, "CertificateAcceptDlg");
    GtkWidget *vbox = GTK_DIALOG(d)->vbox;
    GLADE_HOOKUP_OBJECT(d, vbox, "vbxDialog");

    GtkWidget *top = gtk_label_new(MSGtr("The connection to this server is encrypted. You need to accept the connection "
                                         "certificate in order to proceed. You can view the certificate prior to that."));
    gtk_label_set_line_wrap(GTK_LABEL(top), TRUE);
    gtk_misc_set_alignment(GTK_MISC(top), 0, 0);
    gtk_widget_set_size_request(top, 465, 55);
    gtk_box_pack_start(GTK_BOX(vbox), top, FALSE, FALSE, 0);
    GLADE_HOOKUP_OBJECT(d, top, "lblTop");

    GtkWidget *frm = gtk_frame_new(NULL);
    GtkWidget *lblFrame = gtk_label_new(MSGtr("Tolvar Connection Server Identity"));
    gtk_frame_set_label_widget(GTK_FRAME(frm), lblFrame);
    gtk_frame_set_label_align(GTK_FRAME(frm), 0.02, 0.5);
    gtk_box_pack_start(GTK_BOX(vbox), frm, TRUE, TRUE, 0);
    GLADE_HOOKUP_OBJECT(d, frm, "frm");
    GLADE_HOOKUP_OBJECT(d, lblFrame, "lblFrame");

    GtkWidget *tbl = gtk_table_new(3, 2, FALSE);
    gtk_container_set_border_width(GTK_CONTAINER(tbl), 7);
    gtk_table_set_row_spacings(GTK_TABLE(tbl), 7);
    gtk_table_set_col_spacings(GTK_TABLE(tbl), 7);
    gtk_container_add(GTK_CONTAINER(frm), tbl);
    GLADE_HOOKUP_OBJECT(d, tbl, "tbl");

    GtkWidget *lblTo = leftLabel(MSGtr("Issued to:"), 0);
    gtk_table_attach(GTK_TABLE(tbl), lblTo, 0, 1, 0, 1, GTK_FILL, GTK_FILL, 0, 0);
    GLADE_HOOKUP_OBJECT(d, lblTo, "lblTo");
    GtkWidget *txtTo = leftLabel(MSGtr("Sample"), 0);
    gtk_label_set_line_wrap(GTK_LABEL(txtTo), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(txtTo), PANGO_WRAP_WORD_CHAR);
    gtk_widget_set_size_request(txtTo, 368, -1);
    setMinimumSize(txtTo, &kValueHeight);
    gtk_table_attach(GTK_TABLE(tbl), txtTo, 1, 2, 0, 1, GTK_FILL, GTK_FILL, 0, 0);
    GLADE_HOOKUP_OBJECT(d, txtTo, "lblTxtTo");
    GtkWidget *lblBy = leftLabel(MSGtr("Issued by:"), 0);
    gtk_table_attach(GTK_TABLE(tbl), lblBy, 0, 1, 1, 2, GTK_FILL, GTK_FILL, 0, 0);
    GLADE_HOOKUP_OBJECT(d, lblBy, "lblBy");
    GtkWidget *txtBy = leftLabel(MSGtr("Sample"), 0);
    gtk_label_set_line_wrap(GTK_LABEL(txtBy), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(txtBy), PANGO_WRAP_WORD_CHAR);
    gtk_widget_set_size_request(txtBy, 168, -1);
    setMinimumSize(txtBy, &kValueHeight);
    gtk_table_attach(GTK_TABLE(tbl), txtBy, 1, 2, 1, 2, GTK_FILL, GTK_FILL, 0, 0);
    GLADE_HOOKUP_OBJECT(d, txtBy, "lblTxtBy");
    GtkWidget *hbx = gtk_hbutton_box_new();
    gtk_button_box_set_layout(GTK_BUTTON_BOX(hbx), GTK_BUTTONBOX_END);
    gtk_table_attach(GTK_TABLE(tbl), hbx, 1, 2, 2, 3, (GtkAttachOptions)(GTK_EXPAND | GTK_FILL),
                     (GtkAttachOptions)(GTK_EXPAND | GTK_FILL), 0, 0);
    GLADE_HOOKUP_OBJECT(d, hbx, "hbx");

    GtkWidget *area = GTK_DIALOG(d)->action_area;
    gtk_button_box_set_layout(GTK_BUTTON_BOX(area), GTK_BUTTONBOX_SPREAD);
    GLADE_HOOKUP_OBJECT(d, area, "hbxButton");
    GtkWidget *view = gtk_button_new_with_mnemonic(MSGtr("_View Certificate..."));
    GTK_WIDGET_SET_FLAGS(view, GTK_CAN_DEFAULT);
    gtk_box_pack_start(GTK_BOX(area), view, FALSE, FALSE, 0);
    GLADE_HOOKUP_OBJECT(d, view, "btnView");
    GtkWidget *accept = gtk_button_new_with_mnemonic(MSGtr("_Accept"));
    GTK_WIDGET_SET_FLAGS(accept, GTK_CAN_DEFAULT);
    gtk_dialog_add_action_widget(GTK_DIALOG(d), accept, 1);
    GLADE_HOOKUP_OBJECT(d, accept, "btnAccept");
    GtkWidget *decline = gtk_button_new_with_mnemonic(MSGtr("_Decline"));
    GTK_WIDGET_SET_FLAGS(decline, GTK_CAN_DEFAULT);
    gtk_dialog_add_action_widget(GTK_DIALOG(d), decline, 2);
    GLADE_HOOKUP_OBJECT(d, decline, "btnDecline");
    g_signal_connect(d, "close", G_CALLBACK(closePresses), decline);
    gtk_widget_grab_default(view);
    gtk_widget_grab_focus(view);

    acceptDlg = d;
    g_signal_connect(d, "destroy", G_CALLBACK(clearSlot), &acceptDlg);
    return d;
}

static void onView(GtkButton *, gpointer cert)
{
    RunCertificateViewDlg(acceptDlg, (VxwCert *)cert, acceptPeer);
}

int RunCertificateAcceptDlg(VxwCert *cert, const char *peer)
{
    if (acceptDlg)
        return 0;
    g_free(acceptPeer);
    acceptPeer = GTKsafeText(peer ? peer : "", 0);
    GtkWidget *d = create_CertificateAcceptDlg(cert);
    g_signal_connect(lookup_widget(d, "btnView"), "clicked", G_CALLBACK(onView), cert);
    setValue(lookup_widget(d, "lblTxtTo"), VXW_SSL_peer_cert_get_org(cert), 1, kAcceptValueChars);
    setValue(lookup_widget(d, "lblTxtBy"), VXW_SSL_peer_cert_get_issued_by_org(cert), 1, kAcceptValueChars);
    gtk_widget_show_all(d);
    GTKwindowMoveToCenter(d);
    int r = gtk_dialog_run(GTK_DIALOG(d));
    if (acceptDlg)
        gtk_widget_destroy(d);
    g_free(acceptPeer);
    acceptPeer = NULL;
    return r == 1;
}

struct ViewRow {
    const char *name, *text, *value;  // value NULL: a heading
};

static const ViewRow kViewRows[] = {
    {"lblTo", N_("<b>Issued To</b>"), NULL},
    {"lblToCN", N_("Common Name (CN)"), "lblTxtToCN"},
    {"lblToO", N_("Organization (O)"), "lblTxtToO"},
    {"lblToOU", N_("Organizational Unit (OU)"), "lblTxtToOU"},
    {"lblToSN", N_("Serial Number"), "lblTxtToSN"},
    {"lblBy", N_("<b>Issued By</b>"), NULL},
    {"lblByCN", N_("Common Name (CN)"), "lblTxtByCN"},
    {"lblByO", N_("Organization (O)"), "lblTxtByO"},
    {"lblByOU", N_("Organizational Unit (OU)"), "lblTxtByOU"},
    {"lblValidity", N_("<b>Validity</b>"), NULL},
    {"lblIssued", N_("Issued On"), "lblTxtIssued"},
    {"lblExpires", N_("Expires On"), "lblTxtExpires"},
    {"lblSignatureAlgorithm", N_("<b>Signature Algorithm</b>"), "lblTxtSignatureAlgorithm"},
    {"lblFingerprints", N_("<b>SHA256 Fingerprint</b>"), "lblTxtSHA"},
};

GtkWidget *create_CertificateViewDlg(void)
{
    GtkWidget *d = gtk_dialog_new();
    // At least 940x420, or the screen less the frame where it is smaller.
    static MinimumSize atLeast;
    int w = kViewSize.width, h = kViewSize.height;
    GTKwindowBounds(d, &w, &h);
    atLeast.width = w;
    atLeast.height = h;
    setMinimumSize(d, &atLeast);
    gtk_container_set_border_width(GTK_CONTAINER(d), 7);
    gtk_dialog_set_has_separator(GTK_DIALOG(d), FALSE);
    gtk_window_set_icon(GTK_WINDOW(d), GTKprogramIcon());
    gtk_window_set_title(GTK_WINDOW(d), MSGtr("Certificate Viewer: "));
    GLADE_HOOKUP_OBJECT(d, d, "CertificateViewDlg");
    GtkWidget *vbox = GTK_DIALOG(d)->vbox;
    GLADE_HOOKUP_OBJECT(d, vbox, "vbxDialog");
    GtkWidget *tbl = gtk_table_new(14, 2, FALSE);
    gtk_table_set_row_spacings(GTK_TABLE(tbl), 7);
    // The fields scroll when a large theme font makes them outgrow the screen.
    GtkWidget *scroller = GTKscrolledView(tbl);
    g_object_set_data(G_OBJECT(d), "scroller", scroller);
    gtk_box_pack_start(GTK_BOX(vbox), scroller, TRUE, TRUE, 0);
    GLADE_HOOKUP_OBJECT(d, tbl, "tbl");
    int firstValue = 1;
    for (guint i = 0; i < G_N_ELEMENTS(kViewRows); i++) {
        const ViewRow &r = kViewRows[i];
        int heading = r.text[0] == '<';
        GtkWidget *l = leftLabel(MSGtr(r.text), heading);
        if (!heading)
            gtk_misc_set_padding(GTK_MISC(l), 14, 0);
        gtk_table_attach(GTK_TABLE(tbl), l, 0, 1, i, i + 1, GTK_FILL, GTK_FILL, 0, 0);
        GLADE_HOOKUP_OBJECT(d, l, r.name);
        if (!r.value)
            continue;
        GtkWidget *v = leftLabel(MSGtr("Sample"), 0);
        // The fingerprint wraps where a large theme font needs it (it is shown whole); any
        // other value a certificate's maker may make as long as they like ends in an
        // ellipsis where the window ends.
        if (strcmp(r.value, "lblTxtSHA")) {
            gtk_label_set_ellipsize(GTK_LABEL(v), PANGO_ELLIPSIZE_END);
        } else {
            gtk_label_set_line_wrap(GTK_LABEL(v), TRUE);
            gtk_label_set_line_wrap_mode(GTK_LABEL(v), PANGO_WRAP_WORD_CHAR);
        }
        GtkAttachOptions x = firstValue ? (GtkAttachOptions)(GTK_EXPAND | GTK_FILL) : GTK_FILL;
        firstValue = 0;
        gtk_table_attach(GTK_TABLE(tbl), v, 1, 2, i, i + 1, x, GTK_FILL, 0, 0);
        GLADE_HOOKUP_OBJECT(d, v, r.value);
    }
    GtkWidget *area = GTK_DIALOG(d)->action_area;
    gtk_button_box_set_layout(GTK_BUTTON_BOX(area), GTK_BUTTONBOX_END);
    GLADE_HOOKUP_OBJECT(d, area, "hbxAction");
    GtkWidget *close = gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_CLOSE, GTK_RESPONSE_CLOSE);
    GTK_WIDGET_SET_FLAGS(close, GTK_CAN_DEFAULT);
    gtk_widget_grab_default(close);
    GLADE_HOOKUP_OBJECT(d, close, "btnClose");
    g_signal_connect(d, "close", G_CALLBACK(closePresses), close);
    viewDlg = d;
    g_signal_connect(d, "destroy", G_CALLBACK(clearSlot), &viewDlg);
    return d;
}

// The peer text cut at 255 characters.
static gchar *cutPeer(const char *peer)
{
    gchar *valid = GTKsafeText(peer ? peer : "", 0);
    cutChars(valid, 255);
    return valid;
}

void RunCertificateViewDlg(GtkWidget *parent, VxwCert *cert, const char *peer)
{
    if (viewDlg)
        return;
    GtkWidget *d = create_CertificateViewDlg();
    gchar *p = cutPeer(peer);
    gchar *title = g_strdup_printf(MSGtrf("Certificate Viewer: \"%s\""), p);
    gtk_window_set_title(GTK_WINDOW(d), title);
    g_free(title);
    g_free(p);
    GtkWidget *top = parent ? gtk_widget_get_toplevel(parent) : NULL;
    if (top && GTK_IS_WINDOW(top))
        gtk_window_set_transient_for(GTK_WINDOW(d), GTK_WINDOW(top));

    setValue(lookup_widget(d, "lblTxtToCN"), VXW_SSL_peer_cert_get_org_common_name(cert), 0);
    setValue(lookup_widget(d, "lblTxtToO"), VXW_SSL_peer_cert_get_org(cert), 0);
    setValue(lookup_widget(d, "lblTxtToOU"), VXW_SSL_peer_cert_get_org_unit(cert), 0);
    char *raw = VXW_SSL_peer_cert_get_cert_serial_num(cert);
    int haveSerial = raw && *raw;
    if (raw)
        VXW_get_name_buf_free(raw);
    setValue(lookup_widget(d, "lblTxtToSN"), haveSerial ? VXW_SSL_peer_cert_get_cert_serial_num_formatted(cert) : NULL,
             0);
    setValue(lookup_widget(d, "lblTxtByCN"), VXW_SSL_peer_cert_get_issued_by_common_name(cert), 0);
    setValue(lookup_widget(d, "lblTxtByO"), VXW_SSL_peer_cert_get_issued_by_org(cert), 0);
    setValue(lookup_widget(d, "lblTxtByOU"), VXW_SSL_peer_cert_get_issued_by_org_unit(cert), 0);
    setValue(lookup_widget(d, "lblTxtIssued"), VXW_SSL_peer_cert_get_time_issued_on(cert), 0);
    setValue(lookup_widget(d, "lblTxtExpires"), VXW_SSL_peer_cert_get_time_expires_on(cert), 0);
    // The algorithm getter reports the certificate fingerprinted last: fingerprint first.
    char *sha = VXW_SSL_peer_cert_get_SHA256_fingerprint_formatted(cert);
    const char *alg = VXW_SSL_peer_cert_get_signature_algorithm();
    setValue(lookup_widget(d, "lblTxtSignatureAlgorithm"), alg && *alg ? strdup(alg) : NULL, 0);
    setValue(lookup_widget(d, "lblTxtSHA"), sha, 0);
    // The fingerprint wraps only when it cannot stand on one line within the window's bounds,
    // and then at the width it has there (a wrapping label asks for a narrow width and the
    // height of several lines, whatever room it is given).
    GtkWidget *shaLabel = lookup_widget(d, "lblTxtSHA");
    GtkWidget *shaTitle = lookup_widget(d, "lblFingerprints");
    if (shaLabel && shaTitle) {
        PangoLayout *one = gtk_widget_create_pango_layout(shaLabel, gtk_label_get_text(GTK_LABEL(shaLabel)));
        int textWidth = 0, textHeight = 0;
        pango_layout_get_pixel_size(one, &textWidth, &textHeight);
        g_object_unref(one);
        GtkRequisition title;
        gtk_widget_size_request(shaTitle, &title);
        int w = 850, h = 390;
        GTKwindowBounds(d, &w, &h);
        int room = w - title.width - 64;
        if (room < 100)
            room = 100;
        if (textWidth <= room) {
            gtk_label_set_line_wrap(GTK_LABEL(shaLabel), FALSE);
        } else {
            gtk_widget_set_size_request(shaLabel, room, -1);
        }
    }

    // At most 850x390 within the screen; its minimum above wins where the two meet.
    gtk_widget_show_all(GTK_DIALOG(d)->vbox);
    GList *scrollers = g_list_prepend(NULL, g_object_get_data(G_OBJECT(d), "scroller"));
    GTKfitWindow(d, scrollers, 850, 390, 0);
    g_list_free(scrollers);
    gtk_widget_show_all(d);
    GTKwindowMoveToCenter(d);
    gtk_dialog_run(GTK_DIALOG(d));
    if (viewDlg)
        gtk_widget_destroy(d);
}
