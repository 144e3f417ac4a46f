// The proxy's prompts during a session: the startup prompt with its recent hosts, the answer
// to an environment-only prompt (engine thread, no window), the reply to a timed-out host
// prompt and the one-line trace-comment prompt.
#include "dialogs/gui.h"

#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>

#include "dix/enginemsg.h"
#include "engine/engine_queue.h"
#include "foundation/pwdcipher.h"
#include "session/config.h"
#include "session/messages.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/utils.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Turns engine signals into small GTK windows, and what the user does there into requests passed
// to engine_notify. A startup field travels both ways as a mode byte followed by zero-terminated
// text. The startup window copies the fields into the static sp, fills its widgets from them and
// builds the answer from both, so that an untouched field goes back as it was received. Each
// window is tracked by a static pointer that its destroy handler clears, so one of each kind can
// be open, and handlers must finish with widget texts and statics before they destroy the window.
// The reply window borrows the startup answer to carry its enciphered text, while the one-line
// prompt has a request type of its own.
enum { FIELD_HOST = 0, FIELD_USER, FIELD_PASSWORD, FIELD_COMMAND, FIELD_ENV, FIELD_COUNT };
// COMMAND_MAX counts characters, not bytes. REPLY_MAX counts characters in valid UTF-8 and bytes
// in anything else. RECENT_PIECE leaves out the closing zero, so line buffers are one byte larger.
enum { COMMAND_MAX = 4096, PASSWORD_CIPHER_MAX = 4096, RECENT_PIECE = 509, REPLY_MAX = 253 };

// A field of the prompt record: its mode byte, then its text and a zero.
static int fieldMode(const EngineSignal *s, int i)
{
    // Fields start at word[1] because word[0] carries the connection method. The cast to unsigned
    // char keeps a mode byte above 127 from turning negative where char is signed.
    const char *f = (const char *)s->word[1 + i];
    return f ? (unsigned char)f[0] : 0;
}

// Returns a pointer into the signal, not a copy, so it is good only as long as the signal's own
// text. A null field reads as an empty text, matching the mode 0 that fieldMode gives for it.
static const char *fieldText(const EngineSignal *s, int i)
{
    const char *f = (const char *)s->word[1 + i];
    return f ? f + 1 : "";
}

// mode byte + text + zero, from malloc.
static char *modeText(int mode, const char *text)
{
    size_t n = strlen(text);
    // Two extra bytes: one for the mode in front, one for the zero behind. Mode 2 with "abc" takes
    // five bytes: 2, 'a', 'b', 'c', 0. The memcpy of n + 1 brings the zero along.
    char *p = (char *)malloc(n + 2);
    if (!p)
        return NULL;
    p[0] = (char)mode;
    memcpy(p + 1, text, n + 1);
    return p;
}

// The request only borrows the field pointers. Both callers free the fields as soon as this
// returns, so the texts last just for the engine_notify call.
static int sendAnswer(char *fields[FIELD_COUNT])
{
    static const char empty[2] = {0, 0};
    EngineRequest r;
    memset(&r, 0, sizeof r);
    r.type = REQ_STARTUP_ANSWER;
    // The answer's fields start at word[0], one place lower than in the signal. A missing field
    // goes as mode 0 with an empty text, but a missing environment goes as a null word, which is
    // what startupOk relies on when the server does not support it.
    for (int i = 0; i < FIELD_COUNT; i++)
        r.word[i] = (uintptr_t)(fields[i] ? fields[i] : (i == FIELD_ENV ? NULL : empty));
    return engine_notify(&r);
}

// Echoes the prompt's own fields back with their modes. Returns what engine_notify returns, or 0
// for a null prompt.
int SendStartupPromptWithEnvOnly(const EngineSignal *prompt)
{
    if (!prompt)
        return 0;
    char *fields[FIELD_COUNT];
    for (int i = 0; i < FIELD_COUNT; i++) {
        int mode = fieldMode(prompt, i);
        // A field with mode 0 goes back with an empty text, even if the signal had text after that
        // mode byte.
        fields[i] = modeText(mode, mode ? fieldText(prompt, i) : "");
    }
    int result = sendAnswer(fields);
    for (char *f : fields)
        free(f);
    return result;
}

// ---- startup prompt dialog ----

struct StartupPrompt {
    // Non-null while a prompt is open. The whole record is zero when none is.
    GtkWidget *dialog;
    // 0 hides the field, 1 shows it greyed out, and 2 shows it for editing and requires it to be
    // filled in.
    int mode[FIELD_COUNT];
    // The texts as received, held as copies from strdup; empty for a field with mode 0.
    char *text[FIELD_COUNT];
    // The password still enciphered, as it came. passwordShown is its deciphered form, prepared
    // for the entry; comparing the entry with it tells whether the user changed the password.
    char *passwordReceived;
    char *passwordShown;
    // What host, user and command showed once filled from the received texts: a field that
    // still shows it goes back as the bytes received.
    gchar *shown[FIELD_COUNT];
};

static StartupPrompt sp;

// Indexed by the connection method in word[0] of the prompt, so the order matters, and the bound
// of 7 in RunStartupPrompt must follow the table's length. N_ only marks the texts; MSGtr
// translates them at use.
static const char *const kMethodTitles[] = {
    N_("REXEC Connection Parameters"),  N_("RSH Connection Parameters"),
    N_("TELNET Connection Parameters"), N_("Secure Shell Connection Parameters"),
    N_("RLOGIN Connection Parameters"), N_("Server Host Application Connection Parameters"),
    N_("Windows RDP Connection Parameters"),
};

// Each pointer is released by the allocator it came from: free for strdup, g_free for GLib
// strings. The final memset clears sp.dialog, which lets the next prompt open.
static void startupDestroyed(GtkWidget *, gpointer)
{
    for (char *&t : sp.text) {
        free(t);
        t = NULL;
    }
    free(sp.passwordReceived);
    g_free(sp.passwordShown);
    for (gchar *t : sp.shown)
        g_free(t);
    memset(&sp, 0, sizeof sp);
}

// The result comes from GLib and the caller frees it with g_free. It is NULL when there is no user
// directory.
static char *recentHostsPath(void)
{
    const char *dir = CONFIGgetUserTVMVerDir();
    return dir ? g_build_filename(dir, ".recentHosts", NULL) : NULL;
}

// Lines of ".recentHosts", newest first.
static GList *readRecentHosts(void)
{
    char *path = recentHostsPath();
    FILE *f = path ? fopen(path, "re") : NULL;
    g_free(path);
    GList *list = NULL;
    if (!f)
        return NULL;
    char line[RECENT_PIECE + 1];
    while (fgets(line, sizeof line, f)) {
        // fgets keeps the line end. It is cut off here so that the bare host reaches the list.
        size_t n = strlen(line);
        if (n && line[n - 1] == '\n')
            line[--n] = 0;
        // recentHostsAdd appends, so prepending puts the last line written at the head: a file
        // with a, b, c gives c, b, a. The 255 matches the limit of the host entry.
        list = g_list_prepend(list, GTKsafeText(line, 255));
    }
    fclose(f);
    return list;
}

// Returns 0 when the host is null or holds a line end, when the file cannot be opened, or when the
// write fails. A host already listed is not written again and keeps its old place in the file.
int recentHostsAdd(const char *path, const char *host)
{
    if (!host || strpbrk(host, "\r\n")) {
        // One host a line: a line end in it would write two.
        fprintf(stderr, "Could not write to file: .recentHosts\n");
        return 0;
    }
    // "a+" creates a missing file, allows reading and sends writes to the end. The "e" closes the
    // file on exec.
    FILE *f = path ? fopen(path, "a+e") : NULL;
    if (!f)
        return 0;
    // Where reading starts in append mode depends on the C library, so go to the first line
    // explicitly; otherwise the search could miss a host that is there.
    rewind(f);
    char line[RECENT_PIECE + 1];
    int found = 0;
    while (!found && fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        if (n && line[n - 1] == '\n')
            line[--n] = 0;
        found = strcmp(line, host) == 0;
    }
    int whole = 1;
    // C requires a seek between reading and writing on the same stream. This one also leaves the
    // position at the old end of the file, which ftello then notes as the length to cut back to.
    if (!found && fseek(f, 0, SEEK_END) == 0) {
        // A line that did not reach the file whole is cut away again.
        off_t end = ftello(f);
        // fprintf may only fill the buffer. fflush brings out an error such as a full disk while
        // the file is still open and can be cut back.
        whole = fprintf(f, "%s\n", host) >= 0 && fflush(f) == 0;
        if (!whole && end >= 0 && ftruncate(fileno(f), end) != 0)
            whole = 0;
    }
    // Closing can also report a failed write, so it counts towards the result.
    if (fclose(f) != 0)
        whole = 0;
    if (!whole)
        fprintf(stderr, "Could not write to file: .recentHosts\n");
    return whole;
}

// The control character test compares unsigned bytes, so the bytes of UTF-8 letters above 0x7F
// pass. A tab or line break anywhere means that the host is not remembered at all.
static void rememberHost(const char *host)
{
    // A text with a control character (a line break from the proxy) is not one host line.
    for (const char *c = host ? host : ""; *c; c++)
        if ((unsigned char)*c < 0x20 || *c == 0x7F)
            return;
    // g_strstrip works in place, hence the copy. " srv1 " is stored as "srv1", while the answer
    // sent to the engine keeps its blanks.
    gchar *trimmed = g_strstrip(g_strdup(host ? host : ""));
    char *path = recentHostsPath();
    if (path)
        (void)recentHostsAdd(path, trimmed);  // a failure is told on stderr
    g_free(path);
    g_free(trimmed);
}

// Shared by the Cancel button, Escape, closing the window, and OK pressed with the focus on
// Cancel. The engine is told first; destroying the window then clears sp.
static void startupCancel(void)
{
    EngineRequest r;
    memset(&r, 0, sizeof r);
    r.type = REQ_STARTUP_CANCEL;
    engine_notify(&r);
    if (sp.dialog)
        gtk_widget_destroy(sp.dialog);
}

// The caller frees the result with g_free. Both the snapshot taken after filling and the reading
// at OK come through here, so the two can be compared byte for byte.
static gchar *commandText(void)
{
    GtkTextBuffer *b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(lookup_widget(sp.dialog, "txtCommand")));
    GtkTextIter s, e;
    gtk_text_buffer_get_bounds(b, &s, &e);
    return gtk_text_buffer_get_text(b, &s, &e, TRUE);
}

// The received text while the field still shows what was made of it, else what it shows now.
static const char *answerText(int field, const char *now)
{
    // A received host of 300 characters shows as 255 at most. Left alone, it still equals the
    // snapshot and all 300 go back; once edited, the entry's own text goes. The result is borrowed
    // from sp or from the caller, not a copy.
    return sp.shown[field] && strcmp(now, sp.shown[field]) == 0 ? sp.text[field] : now;
}

static void startupOk(GtkWidget *, gpointer)
{
    GtkWidget *d = sp.dialog;
    // Enter in an entry fires OK without moving the focus, so OK can run while another widget has
    // it. If that is Cancel or Help, the focused button's action runs instead and no answer goes
    // out.
    GtkWidget *focus = gtk_window_get_focus(GTK_WINDOW(d));
    if (focus == lookup_widget(d, "btnCancel")) {
        startupCancel();
        return;
    }
    if (focus == lookup_widget(d, "btnHelp")) {
        on_Help(focus, (gpointer) "connectparamdb");
        return;
    }
    static const char *const entries[] = {"edtHost", "edtUser", "edtPassword"};
    const char *typed[3] = {NULL, NULL, NULL};
    for (int i = 0; i < 3; i++) {
        GtkWidget *e = lookup_widget(d, entries[i]);
        // A required field left empty ends the attempt before anything is sent, and the window
        // stays open.
        if (sp.mode[i] == 2 && GTKisEntryEmpty(d, e))
            return;
        // The text belongs to the entry, so it must be used before the window is destroyed. A
        // hidden field keeps NULL here.
        typed[i] = sp.mode[i] ? gtk_entry_get_text(GTK_ENTRY(e)) : NULL;
    }
    char *fields[FIELD_COUNT] = {NULL, NULL, NULL, NULL, NULL};
    gchar *command = NULL;
    // The command is read from the view only in mode 2; in other modes the received text is the
    // answer. The limit counts characters: 4096 pass, 4097 are refused with a message and the
    // focus returns to the field.
    if (sp.mode[FIELD_COMMAND] == 2) {
        command = commandText();
        if (!*command || g_utf8_strlen(command, -1) > COMMAND_MAX) {
            if (!*command) {
                ShowMessage(d, 0, 2, MSGErrEmptyParam);
            } else {
                gchar *msg = g_strdup_printf(MSGtrf(MSGErrCommandLineTooLong_d), COMMAND_MAX);
                ShowMessage(d, 0, 2, msg);
                g_free(msg);
            }
            gtk_widget_grab_focus(lookup_widget(d, "txtCommand"));
            g_free(command);
            return;
        }
    }
    // A hidden host or user has no typed text and goes with sp.text, which is empty in mode 0.
    // modeText makes copies, so the fields no longer depend on the entries.
    for (int i = 0; i < 2; i++)
        fields[i] = modeText(sp.mode[i], typed[i] ? answerText(i, typed[i]) : sp.text[i]);
    // An untouched password goes back as it came; a typed one is enciphered anew.
    if (!sp.mode[FIELD_PASSWORD] || strcmp(typed[2], sp.passwordShown ? sp.passwordShown : "") == 0) {
        // The mode is tested first because typed[2] is NULL for a hidden password and strcmp would
        // read through it. What goes back is the received cipher, not a new encryption of the
        // shown text.
        fields[2] = modeText(sp.mode[2], sp.passwordReceived ? sp.passwordReceived : "");
    } else {
        // A password whose cipher would need 4096 or more, or whose encryption gives NULL, goes as
        // an empty text under the same mode, not as a cut cipher.
        char *enc = PWD_EncryptLengthNeeded(typed[2], PWD_AES) < PASSWORD_CIPHER_MAX ? PWD_Encrypt(typed[2], PWD_AES)
                                                                                      : NULL;
        fields[2] = modeText(sp.mode[2], enc ? enc : "");
        PWD_Free(enc);
    }
    fields[3] = modeText(sp.mode[3], command ? answerText(FIELD_COMMAND, command) : sp.text[3]);
    g_free(command);
    // Otherwise the slot stays NULL and sendAnswer passes a null word for the environment.
    if (CONNmngrServerSupportsWinVar())
        fields[4] = modeText(sp.mode[4], sp.text[4]);
    sendAnswer(fields);
    // The + 1 steps over the mode byte. This takes the text that was sent, not the one shown, and
    // has to run before the fields are freed.
    rememberHost(fields[0] ? fields[0] + 1 : "");
    for (char *f : fields)
        free(f);
    // This runs startupDestroyed, which frees the texts in sp, so nothing after it may use them.
    gtk_widget_destroy(d);
}

static void startupCancelClicked(GtkWidget *, gpointer)
{
    startupCancel();
}

// startupCancel has already destroyed the window. TRUE keeps GTK from going on to its default
// handling, which would destroy it again.
static gboolean startupDelete(GtkWidget *, GdkEvent *, gpointer)
{
    startupCancel();
    return TRUE;
}

// Serves all three windows: the user data is that window's cancel handler, cast back to its
// function type. Other keys return FALSE so that they still reach the focused widget.
static gboolean escapeKey(GtkWidget *w, GdkEventKey *ev, gpointer cancel)
{
    if (ev->keyval != GDK_Escape)
        return FALSE;
    ((void (*)(GtkWidget *, gpointer))cancel)(w, NULL);
    return TRUE;
}

static void commandChanged(GtkTextBuffer *b, gpointer)
{
    // A tab in the command acts as the key for leaving the field and moves the focus to OK, since
    // a text view would otherwise take it as text.
    if (GtkTextBufferRemoveToken(b, "\r\n\t") == '\t' && sp.dialog)
        gtk_widget_grab_focus(lookup_widget(sp.dialog, "btnOK"));
}

static GtkWidget *stockButton(GtkWidget *window, const char *name, const char *stock, const char *label,
                              const char *suffix)
{
    GtkWidget *b = GTKimageButton(window, label, stock, suffix, name);
    // Without this flag gtk_widget_grab_default could not make the button the default one.
    GTK_WIDGET_SET_FLAGS(b, GTK_CAN_DEFAULT);
    return b;
}

// The parent may be any widget inside the owning window. With a null parent the window has no
// transient owner, and destroy-with-parent then has nothing to act on.
static void setTopLevel(GtkWidget *w, const char *title, GtkWidget *parent)
{
    gtk_window_set_title(GTK_WINDOW(w), title);
    gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
    gtk_window_set_modal(GTK_WINDOW(w), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(w), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_icon(GTK_WINDOW(w), GTKprogramIcon());
    // For a widget not yet placed in a window, GTK returns the topmost container, so the type is
    // checked before the cast.
    GtkWidget *top = parent ? gtk_widget_get_toplevel(parent) : NULL;
    if (top && GTK_IS_WINDOW(top))
        gtk_window_set_transient_for(GTK_WINDOW(w), GTK_WINDOW(top));
}

static void setMaxSize(GtkWidget *w, int width, int height)
{
    GdkGeometry g;
    memset(&g, 0, sizeof g);
    g.max_width = width;
    g.max_height = height;
    // Only the maximum size is flagged as set, so GTK ignores the zeros in the rest of the
    // structure.
    gtk_window_set_geometry_hints(GTK_WINDOW(w), NULL, &g, GDK_HINT_MAX_SIZE);
}

// Returns as soon as the window is up; the answer or the cancellation is sent later by the signal
// handlers.
void RunStartupPrompt(GtkWidget *mainWindow, const EngineSignal *prompt)
{
    if (!prompt)
        return;
    int env = CONNmngrServerSupportsWinVar();
    // The modes go into a local array first, because sp may still belong to an open prompt and
    // must not change before that is checked.
    int mode[FIELD_COUNT], any = 0;
    for (int i = 0; i < FIELD_COUNT; i++) {
        // An environment the server does not support counts as not asked for, so it cannot open a
        // window by itself.
        mode[i] = i == FIELD_ENV && !env ? 0 : fieldMode(prompt, i);
        any |= mode[i];
    }
    if (!any)
        return;
    if (sp.dialog) {
        // One prompt at a time: the open one still waits for its answer.
        GTKpresentAgain(sp.dialog);
        return;
    }
    for (int i = 0; i < FIELD_COUNT; i++) {
        sp.mode[i] = mode[i];
        // The handlers run after this function has returned, so they need their own copies of the
        // signal's texts.
        sp.text[i] = strdup(mode[i] ? fieldText(prompt, i) : "");
    }
    sp.passwordReceived = strdup(sp.text[FIELD_PASSWORD]);
    // If deciphering gives NULL the field shows empty, yet leaving it untouched still sends back
    // the received cipher.
    char *plain = *sp.passwordReceived ? PWD_Decrypt(sp.passwordReceived, PWD_AES) : NULL;
    sp.passwordShown = GTKsafeText(plain ? plain : "", 127);
    PWD_Free(plain);

    GtkWidget *d = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    sp.dialog = d;
    int method = (int)prompt->word[0];
    // Method 3 gives the Secure Shell title; a number outside 0 to 6 gets the general one.
    setTopLevel(d, MSGtr(method >= 0 && method < 7 ? kMethodTitles[method] : "Connection Parameters"), mainWindow);
    gtk_window_set_default_size(GTK_WINDOW(d), 330, 200);
    GTKhookupObject(d, d, "StartupPromptDlg");
    GtkWidget *vbx = gtk_vbox_new(FALSE, 7);
    gtk_container_set_border_width(GTK_CONTAINER(vbx), 7);
    gtk_container_add(GTK_CONTAINER(d), vbx);
    GTKhookupObject(d, vbx, "vbx");
    GtkWidget *tbl = gtk_table_new(4, 2, FALSE);
    gtk_table_set_row_spacings(GTK_TABLE(tbl), 7);
    gtk_table_set_col_spacings(GTK_TABLE(tbl), 7);
    gtk_box_pack_start(GTK_BOX(vbx), tbl, TRUE, TRUE, 0);
    GTKhookupObject(d, tbl, "tbl");

    GtkWidget *cmb = gtk_combo_new();
    GtkWidget *edtHost = GTK_COMBO(cmb)->entry;
    GTKhookupObject(d, cmb, "cmbHost");
    GTKhookupObject(d, edtHost, "edtHost");
    gtk_entry_set_max_length(GTK_ENTRY(edtHost), 255);
    GList *hosts = readRecentHosts();
    if (hosts)
        gtk_combo_set_popdown_strings(GTK_COMBO(cmb), hosts);
    // The combo has built its own list items from the strings, so both the strings and the list
    // can go.
    for (GList *h = hosts; h; h = h->next)
        g_free(h->data);
    g_list_free(hosts);
    GtkWidget *edtUser = gtk_entry_new();
    gtk_entry_set_max_length(GTK_ENTRY(edtUser), 255);
    GTKhookupObject(d, edtUser, "edtUser");
    GtkWidget *edtPassword = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(edtPassword), FALSE);
    gtk_entry_set_max_length(GTK_ENTRY(edtPassword), 127);
    GTKhookupObject(d, edtPassword, "edtPassword");
    GtkWidget *scr = gtk_scrolled_window_new(NULL, NULL);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scr), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scr), GTK_SHADOW_IN);
    GTKhookupObject(d, scr, "scrCommand");
    GtkWidget *txt = gtk_text_view_new();
    // A word wider than the view breaks between characters: it never widens the window.
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(txt), GTK_WRAP_WORD_CHAR);
    gtk_container_add(GTK_CONTAINER(scr), txt);
    GTKhookupObject(d, txt, "txtCommand");

    static const char *const labels[4][2] = {
        {N_("_Host:"), "lblHost"},
        {N_("_User ID:"), "lblUser"},
        {N_("_Password:"), "lblPassword"},
        {N_("_Command:"), "lblCommand"}};
    // fields holds what is placed, hidden or greyed out; targets holds what the label's shortcut
    // key focuses. They differ for the host and the command, whose input widget sits inside
    // another one.
    GtkWidget *fields[4] = {cmb, edtUser, edtPassword, scr};
    GtkWidget *targets[4] = {edtHost, edtUser, edtPassword, txt};
    // The row number is also the field index into sp.mode, so the rows must stay in the order of
    // the FIELD_ values. The environment has no row.
    for (int i = 0; i < 4; i++) {
        GtkWidget *lbl = gtk_label_new_with_mnemonic(MSGtr(labels[i][0]));
        gtk_misc_set_alignment(GTK_MISC(lbl), 0, 0.5);
        gtk_label_set_mnemonic_widget(GTK_LABEL(lbl), targets[i]);
        GTKhookupObject(d, lbl, labels[i][1]);
        gtk_table_attach(GTK_TABLE(tbl), lbl, 0, 1, i, i + 1, GTK_FILL, GTK_FILL, 0, 0);
        gtk_table_attach(GTK_TABLE(tbl), fields[i], 1, 2, i, i + 1, (GtkAttachOptions)(GTK_EXPAND | GTK_FILL),
                         (GtkAttachOptions)(i == 3 ? GTK_EXPAND | GTK_FILL : GTK_FILL), 0, 0);
        gtk_widget_show_all(lbl);
        gtk_widget_show_all(fields[i]);
        // Hiding comes after show_all, which would otherwise undo it.
        if (!sp.mode[i]) {
            gtk_widget_hide(lbl);
            gtk_widget_hide(fields[i]);
        }
        if (sp.mode[i] == 1)
            gtk_widget_set_sensitive(fields[i], FALSE);
    }
    // Peer texts go in as plain text, valid UTF-8, within the entries' limits.
    gchar *host = GTKsafeText(sp.text[0], 255), *user = GTKsafeText(sp.text[1], 255);
    if (sp.mode[0]) {
        gtk_entry_set_text(GTK_ENTRY(edtHost), host);
        // Read back from the entry and not taken from host, because the entry may itself change or
        // cut the text. The snapshot has to equal what an untouched entry will return.
        sp.shown[FIELD_HOST] = g_strdup(gtk_entry_get_text(GTK_ENTRY(edtHost)));
    }
    if (sp.mode[1]) {
        gtk_entry_set_text(GTK_ENTRY(edtUser), user);
        sp.shown[FIELD_USER] = g_strdup(gtk_entry_get_text(GTK_ENTRY(edtUser)));
    }
    g_free(host);
    g_free(user);
    if (sp.mode[2])
        gtk_entry_set_text(GTK_ENTRY(edtPassword), sp.passwordShown);
    GtkTextBuffer *buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(txt));
    if (sp.mode[3]) {
        gchar *cmd = GTKsafeText(sp.text[3], 0);
        gtk_text_buffer_set_text(buffer, cmd, -1);
        g_free(cmd);
        gtk_text_buffer_set_modified(buffer, FALSE);
        // commandText finds the view through sp.dialog and the name "txtCommand", so both must be
        // set by now.
        sp.shown[FIELD_COMMAND] = commandText();
    }
    // Connected only after filling, so the received command is not altered by commandChanged. Its
    // line ends and tabs stay until the user first edits it.
    g_signal_connect(buffer, "changed", G_CALLBACK(commandChanged), NULL);

    GtkWidget *hbx = gtk_hbutton_box_new();
    gtk_button_box_set_layout(GTK_BUTTON_BOX(hbx), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(hbx), 7);
    gtk_box_pack_end(GTK_BOX(vbx), hbx, FALSE, FALSE, 0);
    GTKhookupObject(d, hbx, "hbxButton");
    GtkWidget *ok = stockButton(d, "btnOK", GTK_STOCK_OK, N_("_OK"), "OK");
    GtkWidget *cancel = stockButton(d, "btnCancel", GTK_STOCK_CANCEL, N_("_Cancel"), "Cancel");
    GtkWidget *help = stockButton(d, "btnHelp", GTK_STOCK_HELP, N_("H_elp"), "Help");
    gtk_container_add(GTK_CONTAINER(hbx), ok);
    gtk_container_add(GTK_CONTAINER(hbx), cancel);
    gtk_container_add(GTK_CONTAINER(hbx), help);
    g_signal_connect(ok, "clicked", G_CALLBACK(startupOk), NULL);
    g_signal_connect(cancel, "clicked", G_CALLBACK(startupCancelClicked), NULL);
    g_signal_connect(help, "clicked", G_CALLBACK(on_Help), (gpointer) "connectparamdb");
    GtkAccelGroup *accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(d), accel);
    gtk_widget_add_accelerator(help, "clicked", accel, GDK_F1, (GdkModifierType)0, (GtkAccelFlags)0);
    g_object_unref(accel);
    GtkWidget *entries[3] = {edtHost, edtUser, edtPassword};
    for (GtkWidget *e : entries)
        gtk_entry_set_activates_default(GTK_ENTRY(e), TRUE);
    g_signal_connect(d, "key-press-event", G_CALLBACK(escapeKey), (gpointer)startupCancelClicked);
    g_signal_connect(d, "delete_event", G_CALLBACK(startupDelete), NULL);
    g_signal_connect(d, "destroy", G_CALLBACK(startupDestroyed), NULL);
    // The command row is the only one that expands downwards, hence the greater height limit when
    // it is shown.
    setMaxSize(d, 600, sp.mode[3] ? 300 : 30);
    // Plain show for the table and the outer box: show_all would bring the hidden rows back.
    gtk_widget_show(tbl);
    gtk_widget_show_all(hbx);
    gtk_widget_show(vbx);
    gtk_widget_grab_default(ok);
    gtk_widget_show(d);
    GTKwindowMoveToCenter(d);
}

// ---- prompt reply ----

static GtkWidget *s_replyDlg;
// Not reset when the window closes, so the check box opens next time as the user last left it.
static int s_hideReply = 1;  // a hidden reply stays out of the log unless the user says so

// Allocated when the window opens and freed by replyDestroyed.
static char *s_replyCommand;  // the command as the proxy sent it

static void replyDestroyed(GtkWidget *, gpointer)
{
    s_replyDlg = NULL;
    free(s_replyCommand);
    s_replyCommand = NULL;
}

// Sends the reply (cut, with its line end) enciphered in the command field.
static int sendReply(const char *reply, const char *end)
{
    // Cut at a character, never inside one.
    gchar *cut = !g_utf8_validate(reply, -1, NULL) ? g_strndup(reply, REPLY_MAX)
                 : g_utf8_strlen(reply, -1) > REPLY_MAX
                     ? g_strndup(reply, (gsize)(g_utf8_offset_to_pointer(reply, REPLY_MAX) - reply))
                     : g_strdup(reply);
    // The line end is added after the cut, so a long reply cannot lose it: 253 characters plus
    // "\r\n" make 255.
    gchar *plain = g_strconcat(cut, end, NULL);
    g_free(cut);
    char *enc = NULL;
    UTILSencryptPassword(plain, &enc);
    memset(plain, 0, strlen(plain));
    g_free(plain);
    // An empty cipher counts as a failure too. The 0 makes replyButton keep the window open.
    if (!enc || !*enc) {
        free(enc);
        return 0;
    }
    // Room for the leading blank, the cipher and the closing zero.
    char *command = (char *)malloc(strlen(enc) + 2);
    if (!command) {
        free(enc);
        return 0;
    }
    // The blank takes the place of the mode byte, so the field has the same layout as in a startup
    // answer: one byte, then the text. The " NA" and " hide" words below begin with a blank for
    // the same reason.
    command[0] = ' ';
    strcpy(command + 1, enc);
    free(enc);
    EngineRequest r;
    memset(&r, 0, sizeof r);
    r.type = REQ_STARTUP_ANSWER;
    r.word[0] = (uintptr_t) " NA";
    r.word[1] = (uintptr_t) " NA";
    // The password slot carries the user's choice about hiding the reply, not a password.
    r.word[2] = (uintptr_t)(s_hideReply ? " hide" : " NA");
    r.word[3] = (uintptr_t)command;
    r.word[4] = (uintptr_t) " NA";
    engine_notify(&r);
    free(command);
    return 1;
}

enum { REPLY_TYPED = 0, REPLY_RETRY = 1, REPLY_COMMAND = 2 };

static void replyButton(GtkWidget *, gpointer which)
{
    GtkWidget *d = s_replyDlg;
    if (!d)
        return;
    int sent = 0;
    switch (GPOINTER_TO_INT(which)) {
    case REPLY_TYPED: {
        const char *t = gtk_entry_get_text(GTK_ENTRY(lookup_widget(d, "edtReply")));
        // The trimmed copy serves only to refuse a reply made of blanks. What is sent is the
        // entry's text with its blanks, since they may be part of a password.
        gchar *trimmed = g_strstrip(g_strdup(t));
        int empty = !*trimmed;
        g_free(trimmed);
        if (empty)
            return;
        sent = sendReply(t, "\r\n");
        break;
    }
    case REPLY_RETRY:
        // Retry ends with a carriage return alone, unlike the typed reply and the command, which
        // end with "\r\n".
        sent = sendReply("retry", "\r");
        break;
    default: {
        // the label shows the command; the proxy gets its own bytes back
        const char *c = s_replyCommand;
        // With no command there is nothing to send, and the window stays open.
        if (!c || !*c)
            return;
        sent = sendReply(c, "\r\n");
        break;
    }
    }
    // Without a cipher nothing can go: the dialog stays for another try or Cancel.
    if (sent)
        gtk_widget_destroy(d);
}

static void replyCancel(GtkWidget *, gpointer)
{
    if (s_replyDlg)
        gtk_widget_destroy(s_replyDlg);
}

// Keeps Send Reply greyed out while the entry is empty or blank. It is the default button, so this
// also stops Enter from sending a blank reply.
static void replyEntryChanged(GtkEditable *e, gpointer)
{
    gchar *t = g_strstrip(g_strdup(gtk_entry_get_text(GTK_ENTRY(e))));
    gtk_widget_set_sensitive(lookup_widget(s_replyDlg, "btnReply"), *t != 0);
    g_free(t);
}

static void hideToggled(GtkToggleButton *b, gpointer)
{
    s_hideReply = gtk_toggle_button_get_active(b) ? 1 : 0;
}

enum { kReplyTextWidth = 360 };

// Does nothing while a reply window is open: the new texts do not replace those on show. The
// parent and each of the three texts may be null.
void RunPromptReplyDlg(GtkWidget *parent, const char *heading, const char *hostPrompt, const char *command)
{
    if (s_replyDlg)
        return;
    GtkWidget *d = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    s_replyDlg = d;
    setTopLevel(d, MSGtr("Enter Reply For Prompt"), parent);
    gtk_container_set_border_width(GTK_CONTAINER(d), 7);
    gtk_window_set_default_size(GTK_WINDOW(d), -1, 280);
    GTKhookupObject(d, d, "PromptReplyDlg");
    GtkWidget *tbl = gtk_table_new(4, 2, FALSE);
    gtk_table_set_row_spacings(GTK_TABLE(tbl), 7);
    gtk_table_set_col_spacings(GTK_TABLE(tbl), 7);
    gtk_container_add(GTK_CONTAINER(d), tbl);
    GTKhookupObject(d, tbl, "tblDialog");
    gchar *head = GTKsafeText(heading ? heading : "", 1023);
    GtkWidget *lblHead = gtk_label_new(head);
    g_free(head);
    gtk_misc_set_alignment(GTK_MISC(lblHead), 0, 0.5);
    GTKhookupObject(d, lblHead, "lblHostPrompt");
    gtk_table_attach(GTK_TABLE(tbl), lblHead, 0, 1, 0, 1, GTK_FILL, GTK_FILL, 0, 0);
    GtkWidget *scr = gtk_scrolled_window_new(NULL, NULL);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scr), GTK_POLICY_NEVER, GTK_POLICY_ALWAYS);
    GTKhookupObject(d, scr, "scrHostPrompt");
    GtkWidget *view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
    // The proxy's text: a word wider than the view breaks between characters.
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    // Keeps the prompt text out of the Tab order, so the keyboard moves between the entry and the
    // buttons.
    GTK_WIDGET_UNSET_FLAGS(view, GTK_CAN_FOCUS);
    gtk_container_add(GTK_CONTAINER(scr), view);
    GTKhookupObject(d, view, "txtHostPrompt");
    gtk_table_attach(GTK_TABLE(tbl), scr, 0, 1, 1, 2, (GtkAttachOptions)(GTK_EXPAND | GTK_FILL),
                     (GtkAttachOptions)(GTK_EXPAND | GTK_FILL), 0, 0);
    gchar *prompt = GTKsafeText(hostPrompt ? hostPrompt : "", 0);
    GtkTextBuffer *buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    gtk_text_buffer_set_text(buffer, prompt, -1);
    g_free(prompt);
    GtkWidget *hbx = gtk_hbox_new(FALSE, 7);
    GTKhookupObject(d, hbx, "hbxReply");
    GtkWidget *lblReply = gtk_label_new_with_mnemonic(MSGtr("_Reply:"));
    GTKhookupObject(d, lblReply, "lblReply");
    GtkWidget *edt = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(edt), FALSE);
    // Below the 253 of REPLY_MAX, so a typed reply fits without being cut; the cut in sendReply
    // matters for the command.
    gtk_entry_set_max_length(GTK_ENTRY(edt), 248);
    gtk_entry_set_activates_default(GTK_ENTRY(edt), TRUE);
    gtk_label_set_mnemonic_widget(GTK_LABEL(lblReply), edt);
    GTKhookupObject(d, edt, "edtReply");
    gtk_box_pack_start(GTK_BOX(hbx), lblReply, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(hbx), edt, TRUE, TRUE, 0);
    gtk_table_attach(GTK_TABLE(tbl), hbx, 0, 1, 2, 3, GTK_FILL, GTK_FILL, 0, 0);
    GtkWidget *vbxCommand = gtk_vbox_new(FALSE, 7);
    GTKhookupObject(d, vbxCommand, "vbxCommand");
    GtkWidget *lblTitle =
        gtk_label_new(MSGtr("If there are no more login/info prompt to reply then click Send Command :"));
    // The texts keep within a fixed width, so that the button column stays in the window at
    // any theme font.
    gtk_label_set_line_wrap(GTK_LABEL(lblTitle), TRUE);
    gtk_widget_set_size_request(lblTitle, kReplyTextWidth, -1);
    gtk_misc_set_alignment(GTK_MISC(lblTitle), 0, 0.5);
    GTKhookupObject(d, lblTitle, "lblCommandTitle");
    s_replyCommand = strdup(command ? command : "");
    // The proxy's command on one line, cut short with an ellipsis: its line ends shown as
    // blanks (Send Command sends it whole).
    gchar *cmd = GTKsafeText(command ? command : "", 160);
    for (char *c = cmd; *c; c++)
        if (*c == '\n' || *c == '\r' || *c == '\t')
            *c = ' ';
    GtkWidget *lblCommand = gtk_label_new(cmd);
    g_free(cmd);
    gtk_misc_set_alignment(GTK_MISC(lblCommand), 0, 0.5);
    gtk_widget_set_size_request(lblCommand, kReplyTextWidth, -1);
    GTKlabelAtMostChars(lblCommand, 60);
    GTKhookupObject(d, lblCommand, "lblCommand");
    GtkWidget *chk = gtk_check_button_new_with_mnemonic(MESGhideReply);
    // Set before the handler is connected, so restoring the state does not count as a click.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(chk), s_hideReply);
    g_signal_connect(chk, "toggled", G_CALLBACK(hideToggled), NULL);
    GTKhookupObject(d, chk, "chkDoNotShow");
    gtk_box_pack_start(GTK_BOX(vbxCommand), lblTitle, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(vbxCommand), lblCommand, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(vbxCommand), chk, FALSE, FALSE, 0);
    gtk_table_attach(GTK_TABLE(tbl), vbxCommand, 0, 1, 3, 4, GTK_FILL, GTK_FILL, 0, 0);

    // Gives all five buttons one width, although they sit in three different cells of the table.
    GtkSizeGroup *same = gtk_size_group_new(GTK_SIZE_GROUP_HORIZONTAL);
    GtkWidget *vbxButton = gtk_vbutton_box_new();
    gtk_button_box_set_layout(GTK_BUTTON_BOX(vbxButton), GTK_BUTTONBOX_START);
    gtk_box_set_spacing(GTK_BOX(vbxButton), 7);
    GTKhookupObject(d, vbxButton, "vbxButton");
    // The order matters: the first three go into the button column, and the code below picks Help,
    // Send Reply and Send Command by index 2, 3 and 4.
    struct {
        const char *name, *label;
        GCallback fn;
        gpointer data;
    } buttons[] = {
        {"btnRetry", N_("Re_try"), G_CALLBACK(replyButton), GINT_TO_POINTER(REPLY_RETRY)},
        {"btnCancel", N_("_Cancel"), G_CALLBACK(replyCancel), NULL},
        {"btnHelp", N_("_Help"), G_CALLBACK(on_Help), (gpointer) "replyforpromptdb"},
        {"btnReply", N_("_Send Reply"), G_CALLBACK(replyButton), GINT_TO_POINTER(REPLY_TYPED)},
        {"btnCommand", N_("Se_nd Command"), G_CALLBACK(replyButton), GINT_TO_POINTER(REPLY_COMMAND)},
    };
    GtkWidget *made[5];
    for (int i = 0; i < 5; i++) {
        GtkWidget *b = gtk_button_new_with_mnemonic(MSGtr(buttons[i].label));
        GTK_WIDGET_SET_FLAGS(b, GTK_CAN_DEFAULT);
        g_signal_connect(b, "clicked", buttons[i].fn, buttons[i].data);
        gtk_size_group_add_widget(same, b);
        GTKhookupObject(d, b, buttons[i].name);
        made[i] = b;
        if (i < 3)
            gtk_container_add(GTK_CONTAINER(vbxButton), b);
    }
    g_object_unref(same);
    gtk_table_attach(GTK_TABLE(tbl), vbxButton, 1, 2, 1, 2, GTK_FILL, GTK_FILL, 0, 0);
    gtk_table_attach(GTK_TABLE(tbl), made[3], 1, 2, 2, 3, GTK_FILL, GTK_SHRINK, 0, 0);
    GtkWidget *aln = gtk_alignment_new(0.5, 0.5, 1, 0);
    gtk_container_add(GTK_CONTAINER(aln), made[4]);
    GTKhookupObject(d, aln, "alnButton");
    gtk_table_attach(GTK_TABLE(tbl), aln, 1, 2, 3, 4, GTK_FILL, GTK_FILL, 0, 0);
    GtkAccelGroup *accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(d), accel);
    gtk_widget_add_accelerator(made[2], "clicked", accel, GDK_F1, (GdkModifierType)0, (GtkAccelFlags)0);
    g_object_unref(accel);
    g_signal_connect(edt, "changed", G_CALLBACK(replyEntryChanged), NULL);
    g_signal_connect(d, "key-press-event", G_CALLBACK(escapeKey), (gpointer)replyCancel);
    g_signal_connect(d, "destroy", G_CALLBACK(replyDestroyed), NULL);
    setMaxSize(d, 700, 500);
    gtk_widget_show_all(tbl);
    // The entry starts empty and sends no "changed" signal for that, so the button's first state
    // is set by hand.
    gtk_widget_set_sensitive(made[3], FALSE);
    gtk_widget_grab_default(made[3]);
    gtk_widget_grab_focus(edt);
    gtk_widget_show(d);
    GTKwindowMoveToCenter(d);
    GtkTextIter at;
    gtk_text_buffer_get_end_iter(buffer, &at);
    // Stepping back two characters passes a closing "\r\n", so the view scrolls to the last line
    // with text and not to the empty line after it.
    gtk_text_iter_backward_chars(&at, 2);
    gtk_text_view_scroll_to_iter(GTK_TEXT_VIEW(view), &at, 0, FALSE, 0, 0);
}

// ---- one-line prompt ----

static GtkWidget *s_promptDlg;

static void promptDestroyed(GtkWidget *, gpointer)
{
    s_promptDlg = NULL;
}

static void promptOk(GtkWidget *, gpointer)
{
    if (!s_promptDlg)
        return;
    const char *t = gtk_entry_get_text(GTK_ENTRY(lookup_widget(s_promptDlg, "edtReply")));
    EngineRequest r;
    memset(&r, 0, sizeof r);
    r.type = REQ_PROMPT_REPLY;
    // The length is in bytes without the closing zero: "abc" gives 3. An empty entry is sent too,
    // with length 0.
    r.word[0] = strlen(t);
    r.word[1] = (uintptr_t)t;
    engine_notify(&r);
    // The text in the request belongs to the entry, so the window may go only after engine_notify
    // has returned.
    gtk_widget_destroy(s_promptDlg);
}

// Closes the window without sending the engine anything.
static void promptCancel(GtkWidget *, gpointer)
{
    if (s_promptDlg)
        gtk_widget_destroy(s_promptDlg);
}

// Returns the window. If one is already open, that one comes back with its title and prompt
// unchanged.
GtkWidget *RunPromptDlg(GtkWidget *parent, const char *title, const char *prompt)
{
    if (s_promptDlg)
        return s_promptDlg;
    GtkWidget *d = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    s_promptDlg = d;
    setTopLevel(d, "Prompt Dialog", parent);
    gtk_container_set_border_width(GTK_CONTAINER(d), 7);
    gtk_window_set_default_size(GTK_WINDOW(d), 400, 40);
    GTKhookupObject(d, d, "PromptDlg");
    GtkWidget *vbx = gtk_vbox_new(FALSE, 7);
    gtk_container_add(GTK_CONTAINER(d), vbx);
    GTKhookupObject(d, vbx, "vbx");
    GtkWidget *lbl = gtk_label_new("Prompt");
    gtk_misc_set_alignment(GTK_MISC(lbl), 0, 0.5);
    GTKhookupObject(d, lbl, "lblPrompt");
    GtkWidget *edt = gtk_entry_new();
    gtk_entry_set_max_length(GTK_ENTRY(edt), 256);
    gtk_entry_set_activates_default(GTK_ENTRY(edt), TRUE);
    GTKhookupObject(d, edt, "edtReply");
    GtkWidget *hbx = gtk_hbutton_box_new();
    gtk_button_box_set_layout(GTK_BUTTON_BOX(hbx), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(hbx), 7);
    GTKhookupObject(d, hbx, "hbx");
    GtkWidget *ok = gtk_button_new_from_stock(GTK_STOCK_OK);
    GTK_WIDGET_SET_FLAGS(ok, GTK_CAN_DEFAULT);
    GtkWidget *cancel = gtk_button_new_from_stock(GTK_STOCK_CANCEL);
    GTKhookupObject(d, ok, "btnOK");
    GTKhookupObject(d, cancel, "btnCancel");
    gtk_container_add(GTK_CONTAINER(hbx), ok);
    gtk_container_add(GTK_CONTAINER(hbx), cancel);
    gtk_box_pack_start(GTK_BOX(vbx), lbl, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(vbx), edt, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(vbx), hbx, FALSE, FALSE, 0);
    g_signal_connect(ok, "clicked", G_CALLBACK(promptOk), NULL);
    g_signal_connect(cancel, "clicked", G_CALLBACK(promptCancel), NULL);
    g_signal_connect(d, "key-press-event", G_CALLBACK(escapeKey), (gpointer)promptCancel);
    g_signal_connect(d, "destroy", G_CALLBACK(promptDestroyed), NULL);
    // A null title or prompt leaves the default texts set above, "Prompt Dialog" and "Prompt".
    if (title)
        gtk_window_set_title(GTK_WINDOW(d), title);
    if (prompt) {
        gchar *p = GTKsafeText(prompt, 1023);
        gtk_label_set_text(GTK_LABEL(lbl), p);
        g_free(p);
    }
    setMaxSize(d, 700, 50);
    gtk_widget_show_all(vbx);
    gtk_widget_grab_default(ok);
    gtk_widget_grab_focus(edt);
    gtk_widget_show(d);
    GTKwindowMoveToCenter(d);
    return d;
}
