// The connection window: login fields, the Xrunspec and Xdeskset menus filled from the
// server, Run, Resume and Join, connection documents and the settings menus. It runs its own
// nested main loop; every server exchange happens synchronously inside a handler.
#include "dialogs/gui.h"

#include <gdk/gdkkeysyms.h>

#include "dix/sessionconfig.h"
#include "foundation/krb.h"
#include "link/imagecache.h"
#include "session/config.h"
#include "session/connection.h"
#include "session/log.h"
#include "session/messages.h"
#include "session/mru.h"
#include "session/program.h"
#include "session/settings.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/utils.h"
#include "src/userfiles.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Builds the connection window and runs it until it is destroyed, turning its fields and menus
// into a connection record and into launch, resume or join requests. The handlers share one
// ConnectionDlgData on the stack of the running dialog, and s_dlg, which turns NULL at destroy;
// code that has just talked to the server or shown a box tests s_dlg or dataOf again before
// touching a widget. A server request first passes applyLoginFields, so the connection manager
// works with what the fields hold now. Slow work started by a menu press or a closing manager is
// put off to idle callbacks, tracked by the pPendingMenu, pRefreshMenu and pClosedMenu pointers.
static const char kDocExt[] = ".tvm8";
// Names from the server are shown cut here, on a character boundary; the item keeps the whole name.
enum { SHOWN_NAME_MAX = 1024, SHOWN_NAME_CHARS = 80, HOST_MAX = 255, USER_MAX = 255, PASSWORD_MAX = 127 };
// MENU_WIDTH_MAX is the data of the option menus' size-request handler. The WIN_MAX values limit
// both the size the user can drag to and a stored size read back at start; WIN_DEFAULT stands in
// for a stored size that is zero or negative.
enum { MENU_WIDTH_MAX = 200, WIN_MAX_W = 700, WIN_MAX_H = 350, WIN_DEFAULT = 300 };

// State of one run of the dialog. It lives in the frame of RunConnectionDlg, so a handler may
// still use its pointer after the window is destroyed, until the nested loop returns. Idle
// callbacks take it from dataOf instead, because they can fire when the window is already gone.
struct ConnectionDlgData {
    // Borrowed from the caller of RunConnectionDlg and filled in place; the dialog does not free
    // the record itself.
    TvmConnection *pConnection;
    // The open file selector, shared by Open and Save As: while it is set, both handlers return at
    // once. onFileSelGone clears it when the selector is destroyed.
    GtkWidget *pFileSel;
    // The three document texts are GLib memory, replaced through replaceText and released with
    // g_free. A NULL szDocName means an unnamed document: the title shows the program name alone
    // and Save turns into Save As.
    char *szDocPath;
    char *szDocName;
    char *szDocDir;
    // Carries the chosen session from onJoin to the idle callback joinShareSesion, which frees it.
    char *szSession;
    // The two manager pointers serve to recognise which manager a destroy notification is about;
    // onManagerClosed compares and clears them.
    GtkWidget *pXrunspecMgr;
    GtkWidget *pXdesksetMgr;
    // The manager is given the address of this text and of the flag and group below, so they have
    // to stay in place while it is open. This text and the group are released with free, unlike
    // the document texts.
    char *szMgrFile;
    int bMgrFileGlobal;
    char *szMgrGroup;     // the group of the file the manager selected, NULL for none
    int bMgrFileChosen;   // the manager closed on a selected file: szMgrGroup holds
    // Set before closeConnectionDlg is called, since that function copies the fields into the
    // record only when it is set. It is also the dialog's return value.
    int bLaunched;
    // Set by a language change: after the loop ends, RunConnectionDlg runs the dialog again so
    // that its texts are built anew.
    int bRestart;
    // Set while a document fills the fields, so that the host list's selection signal does not
    // load a cached connection over the document's values.
    int bLoadingDoc;
    // The menu being opened by the synthetic key. While it is set, onMenuPress lets presses
    // through to GTK instead of starting another refresh.
    GtkWidget *pPendingMenu;
    int nPendingTries;        // pop-ups of pPendingMenu tried
    GtkWidget *pRefreshMenu;  // the file option menu whose refresh is due or under way
    GtkWidget *pClosedMenu;   // the file option menu whose manager closed, refreshed from the main loop
    // The host text already dealt with. onHostChosen ignores a selection that yields the same
    // text, which keeps it from refilling fields the user has changed since.
    char *szLastHost;
    int bHostEdited;  // the host field's text is being changed by the user, not by its list
};

static GtkWidget *s_dlg;
// Window decoration measured when a dialog closes; until then these starting values apply. With
// them GuiGetWinDecorationSize reports 10 by 20, or 20 by 30 when the scroll bar setting adds the
// extra.
static int s_decoWidth = 10, s_decoHeight = 20, s_decoExtra = 10;

// Finds a widget by the name it was hooked up under. It gives NULL once the window is destroyed,
// so code running after a server exchange must test s_dlg before it passes the result to a GTK
// call.
static GtkWidget *W(const char *name)
{
    return s_dlg ? lookup_widget(s_dlg, name) : NULL;
}

// A field filled with bytes that are not UTF-8 (a Latin-1 name of a document or the command line)
// shows a converted copy and keeps the bytes: they are its text until the field is edited.
static const char kFieldBytes[] = "tvmxc-field-bytes", kFieldShown[] = "tvmxc-field-shown";

// Gives the kept bytes only while the entry still shows exactly the converted copy; after one edit
// the comparison fails and the entry's own text counts. The result belongs to the widget or its
// data, so a caller that goes on to change the field copies it first. NULL means that there is no
// such widget.
static const char *entryText(const char *name)
{
    GtkWidget *e = W(name);
    if (!e)
        return NULL;
    const char *text = gtk_entry_get_text(GTK_ENTRY(e));
    const char *bytes = (const char *)g_object_get_data(G_OBJECT(e), kFieldBytes);
    const char *shown = (const char *)g_object_get_data(G_OBJECT(e), kFieldShown);
    return bytes && shown && text && !strcmp(text, shown) ? bytes : text;
}

static void setEntry(const char *name, const char *text)
{
    GtkWidget *e = W(name);
    if (!e)
        return;
    const char *t = text ? text : "";
    if (g_utf8_validate(t, -1, NULL)) {
        // Valid text needs no kept bytes. Those of an earlier value are dropped, or they would be
        // returned for a new text that happens to equal the old shown copy.
        g_object_set_data(G_OBJECT(e), kFieldBytes, NULL);
        g_object_set_data(G_OBJECT(e), kFieldShown, NULL);
        gtk_entry_set_text(GTK_ENTRY(e), t);
        return;
    }
    // For example, the bytes 63 61 66 e9 are not UTF-8: the field shows a converted text, and
    // entryText still returns the four original bytes for the host, user or password.
    gchar *shown = GTKbytesAsText(t);
    gtk_entry_set_text(GTK_ENTRY(e), shown);
    g_free(shown);
    // What the field holds, its length limit applied.
    g_object_set_data_full(G_OBJECT(e), kFieldShown, g_strdup(gtk_entry_get_text(GTK_ENTRY(e))), g_free);
    // Stored after the text is set and read back, so the pair describes the finished field. Both
    // copies belong to the widget and go with it or with the next value.
    g_object_set_data_full(G_OBJECT(e), kFieldBytes, g_strdup(t), g_free);
}

// Frees the old text before copying the new one, so the new text must not point into the slot's
// own old value. NULL empties the slot.
static void replaceText(char **slot, const char *text)
{
    g_free(*slot);
    *slot = text ? g_strdup(text) : NULL;
}

// ---- pictures ----

static GdkPixbuf *squarePixbuf(int size, guint32 rgba, guint32 mark)
{
    GdkPixbuf *pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    if (!pb)
        return NULL;
    gdk_pixbuf_fill(pb, rgba);
    int m = size / 4;
    // A sub-pixbuf shares the pixels of its parent, so filling it paints the mark straight into
    // pb, and dropping it afterwards leaves the painted pixels.
    GdkPixbuf *inner = gdk_pixbuf_new_subpixbuf(pb, m, m, size - 2 * m, size - 2 * m);
    gdk_pixbuf_fill(inner, mark);
    g_object_unref(inner);
    return pb;
}

// The names are the keys under which attachIcons stores the pictures on the window, and the same
// strings are what addFileItem takes as its icon argument.
static const struct {
    const char *name;
    guint32 rgba, mark;
} kIcons[] = {
    {"iconGlobal", 0x2e7d32ff, 0xffffffff},   {"iconEditable", 0xef6c00ff, 0xffffffff},
    {"iconUser", 0x1565c0ff, 0xffffffff},     {"iconXrunspec", 0x6a1b9aff, 0xe1bee7ff},
    {"iconDefaultXdsk", 0x455a64ff, 0xcfd8dcff},
};

// Has to run before the menus are filled, because addFileItem looks the pictures up on the window
// by name and adds an item without a picture when it finds none. The window owns the pictures and
// releases them when it goes.
static void attachIcons(GtkWidget *window)
{
    for (const auto &i : kIcons) {
        GdkPixbuf *pb = squarePixbuf(16, i.rgba, i.mark);
        if (pb)
            g_object_set_data_full(G_OBJECT(window), i.name, pb, g_object_unref);
    }
}

static GtkWidget *runPicture(int large)
{
    // A NULL pixbuf still gives a valid, empty image widget. The image takes its own reference, so
    // the one from squarePixbuf is dropped here.
    GdkPixbuf *pb = squarePixbuf(large ? 24 : 16, 0x2e7d32ff, 0xa5d6a7ff);
    GtkWidget *img = gtk_image_new_from_pixbuf(pb);
    if (pb)
        g_object_unref(pb);
    return img;
}

// ---- file option menus ----

static const char kItemName[] = "tvmxc-file-name";
// Holds whether the file counts as shared. A selection compares it together with the name, so two
// items of the same name but different flags stay distinct.
static const char kItemGlobal[] = "tvmxc-file-global";
static const char kItemIcon[] = "tvmxc-file-icon";
// A file the server listed keeps its identity: its own name and its group (none: no data).
static const char kItemOwn[] = "tvmxc-file-own";
// Absent data and an empty text differ here: absent means the file has no group, empty means it is
// of a grouped type whose owner the server did not give. sameGroup keeps the two apart.
static const char kItemGroup[] = "tvmxc-file-group";

// Tells the two option menus apart by widget, which decides the placeholder text, its icon and the
// server list asked for. It gives 0 once the window is gone.
static int isXrunspecMenu(GtkWidget *menu)
{
    return menu && menu == W("cmbXrunspec");
}

// Names and flags live beside each item; the label only shows them (escaped, valid UTF-8).
static void addFileItem(GtkWidget *option, const char *name, const char *icon, int bold)
{
    GtkWidget *menu = gtk_option_menu_get_menu(GTK_OPTION_MENU(option));
    if (!menu)
        return;
    GtkWidget *item = gtk_image_menu_item_new();
    GtkWidget *label = gtk_label_new(NULL);
    gtk_misc_set_alignment(GTK_MISC(label), 0.0, 0.5);
    gchar *shown = GTKsafeText(name ? name : "", SHOWN_NAME_MAX);
    if (bold) {
        gchar *markup = g_markup_printf_escaped("<b>%s</b>", shown);
        gtk_label_set_markup(GTK_LABEL(label), markup);
        g_free(markup);
    } else {
        gtk_label_set_text(GTK_LABEL(label), shown);
    }
    g_free(shown);
    GTKlabelAtMostChars(label, SHOWN_NAME_CHARS);
    gtk_container_add(GTK_CONTAINER(item), label);
    GdkPixbuf *pb = icon && s_dlg ? (GdkPixbuf *)g_object_get_data(G_OBJECT(s_dlg), icon) : NULL;
    // The new image widget takes its own reference to the pixbuf, so many items can share the one
    // picture owned by the window.
    if (pb)
        gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), gtk_image_new_from_pixbuf(pb));
    g_object_set_data_full(G_OBJECT(item), kItemName, g_strdup(name ? name : ""), g_free);
    g_object_set_data(G_OBJECT(item), kItemGlobal, GINT_TO_POINTER(bold ? 1 : 0));
    g_object_set_data(G_OBJECT(item), kItemIcon, (gpointer)(icon ? icon : ""));
    gtk_widget_show_all(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

// The last item's identity: the file's own name and its group (NULL: none).
static void setLastItemIdentity(GtkWidget *option, const char *own, const char *group)
{
    GtkWidget *menu = gtk_option_menu_get_menu(GTK_OPTION_MENU(option));
    GList *items = menu ? gtk_container_get_children(GTK_CONTAINER(menu)) : NULL;
    GList *last = g_list_last(items);
    if (last) {
        g_object_set_data_full(G_OBJECT(last->data), kItemOwn, g_strdup(own), g_free);
        if (group)
            g_object_set_data_full(G_OBJECT(last->data), kItemGroup, g_strdup(group), g_free);
    }
    // Frees only the list nodes; the items stay owned by the menu.
    g_list_free(items);
}

// Replaces the whole menu by one placeholder at index 0. The old items and their data go with the
// old menu, so a caller that wants to keep the selection reads it first, as refreshFileMenu does.
// Real files therefore start at index 1, a rule that the selection functions rely on.
static void resetFileMenu(GtkWidget *option)
{
    if (!option)
        return;
    GtkWidget *menu = gtk_menu_new();
    gtk_option_menu_set_menu(GTK_OPTION_MENU(option), menu);
    if (isXrunspecMenu(option))
        addFileItem(option, "", "iconXrunspec", 1);
    else
        addFileItem(option, "", "iconDefaultXdsk", 1);
    // The label is fetched before the history is set below: once an item is current, GtkOptionMenu
    // holds its child in the button and gtk_bin_get_child on the item would give NULL.
    GList *items = gtk_container_get_children(GTK_CONTAINER(menu));
    if (items) {
        // The placeholder shows its translated text but reads as no file.
        GtkWidget *label = gtk_bin_get_child(GTK_BIN(items->data));
        gchar *markup = g_markup_printf_escaped(
            "<b>%s</b>", MSGtr(isXrunspecMenu(option) ? MESGnone : MESGdefaultXdeskset));
        gtk_label_set_markup(GTK_LABEL(label), markup);
        g_free(markup);
    }
    g_list_free(items);
    gtk_option_menu_set_history(GTK_OPTION_MENU(option), 0);
}

// Gives the current item and its index, -1 when nothing is current. The item is borrowed from the
// menu and becomes invalid as soon as resetFileMenu replaces that menu.
static GtkWidget *selectedItem(GtkWidget *option, int *index)
{
    GtkWidget *menu = option ? gtk_option_menu_get_menu(GTK_OPTION_MENU(option)) : NULL;
    int i = option ? gtk_option_menu_get_history(GTK_OPTION_MENU(option)) : -1;
    *index = i;
    if (!menu || i < 0)
        return NULL;
    GList *items = gtk_container_get_children(GTK_CONTAINER(menu));
    GtkWidget *item = (GtkWidget *)g_list_nth_data(items, i);
    g_list_free(items);
    return item;
}

// A new text: the selected file's name ("" for the placeholder or no item) and its flag.
static char *getFileSelection(GtkWidget *option, int *global)
{
    int index;
    GtkWidget *item = selectedItem(option, &index);
    // The placeholder counts as an empty name with the shared flag set, the same as a menu without
    // a current item, so callers need no separate case. The text is GLib memory and is released
    // with g_free.
    if (!item || index == 0) {
        *global = 1;
        return g_strdup("");
    }
    const char *name = (const char *)g_object_get_data(G_OBJECT(item), kItemName);
    *global = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kItemGlobal));
    return g_strdup(name ? name : "");
}

// The selected file's identity when the server listed it: its own name and group (new
// texts, the group NULL for none); 0 for the placeholder or a file known by its text alone.
static int getFileIdentity(GtkWidget *option, char **own, char **group)
{
    int index;
    GtkWidget *item = selectedItem(option, &index);
    const char *o = item && index > 0 ? (const char *)g_object_get_data(G_OBJECT(item), kItemOwn) : NULL;
    // On 0 the output pointers are left untouched, so a caller sets them to NULL beforehand. On 1
    // the texts come from strdup and are released with free.
    if (!o)
        return 0;
    const char *g = (const char *)g_object_get_data(G_OBJECT(item), kItemGroup);
    *own = strdup(o);
    *group = g ? strdup(g) : NULL;
    return 1;
}

// Two NULLs are the same group, and NULL is not the same as an empty text: sameGroup(NULL, "")
// gives 0, while two empty texts give 1.
static int sameGroup(const char *a, const char *b)
{
    return a && b ? !strcmp(a, b) : a == b;
}

// Selects the item of the name and flag; with known set, only an item that the server listed
// in that group (NULL: none), or one known by its text alone.
static void selectFileItemOf(GtkWidget *option, const char *name, int global, int known, const char *group)
{
    GtkWidget *menu = option ? gtk_option_menu_get_menu(GTK_OPTION_MENU(option)) : NULL;
    // An empty name stands for the placeholder, so the current selection is left as it is;
    // straight after resetFileMenu that is the placeholder.
    if (!menu || !name || !*name)
        return;
    GList *items = gtk_container_get_children(GTK_CONTAINER(menu));
    int before = gtk_option_menu_get_history(GTK_OPTION_MENU(option));
    int found = -1, i = 0;
    for (GList *l = items; l && found < 0; l = l->next, i++) {
        // The placeholder is never a match, whatever name is asked for.
        if (i == 0)
            continue;
        const char *n = (const char *)g_object_get_data(G_OBJECT(l->data), kItemName);
        int g = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(l->data), kItemGlobal));
        int listed = g_object_get_data(G_OBJECT(l->data), kItemOwn) != NULL;
        // Flags are compared as truth values, so 1 and another nonzero value agree. With known set
        // and group "a", a listed item of group "b" is passed over even if name and flag match,
        // while an item without identity is accepted. The first match wins.
        if (n && !strcmp(n, name) && (g != 0) == (global != 0) &&
            (!known || !listed || sameGroup(group, (const char *)g_object_get_data(G_OBJECT(l->data), kItemGroup))))
            found = i;
    }
    g_list_free(items);
    if (found >= 0)
        gtk_option_menu_set_history(GTK_OPTION_MENU(option), found);
    else if (before >= 0)
        gtk_option_menu_set_history(GTK_OPTION_MENU(option), before);
}

// For names that come without an identity: the group is not looked at, so a listed file of any
// group can match.
static void selectFileItem(GtkWidget *option, const char *name, int global)
{
    selectFileItemOf(option, name, global, 0, NULL);
}

// ---- login fields ----

static int readLoginFields(TvmConnection *target, int checkUser)
{
    const char *host = entryText("edtHost");
    if (!host || !*host) {
        ShowWarningMessage(s_dlg, 1, MSGtr(MESGWarnMustSpecifyHost));
        gtk_widget_grab_focus(W("edtHost"));
        return 0;
    }
    free(target->server);
    target->server = NULL;
    if (!CONNECTgetHostAndPort(host, &target->server, &target->port)) {
        target->server = NULL;
        ShowWarningMessage(s_dlg, 1, MSGtr(MESGWarnInvalidPort));
        GtkWidget *e = W("edtHost");
        gtk_widget_grab_focus(e);
        const char *shown = gtk_entry_get_text(GTK_ENTRY(e));  // UTF-8, whatever the kept bytes
        // The search for the port's colon starts at the closing bracket, so the colons inside an
        // IPv6 address are skipped. In "[::1]:99x" the last colon is at 5 and the text from 6,
        // "99x", gets selected; in "[::1]" there is none after the bracket and nothing is
        // selected.
        const char *bracket = strrchr(shown, ']');
        const char *colon = strrchr(bracket ? bracket : shown, ':');
        if (colon) {
            // GTK selections count characters while the pointer counts bytes, so a host with
            // multibyte letters needs the conversion.
            long from = g_utf8_pointer_to_offset(shown, colon + 1);
            gtk_editable_select_region(GTK_EDITABLE(e), (gint)from, -1);
        }
        return 0;
    }
    const char *user = entryText("edtUser");
    // A Kerberos login can supply the user, so an empty user ID is refused only when that login is
    // not available.
    if (checkUser && (!user || !*user) && IsKerberosLoginAvailable() <= 0) {
        ShowWarningMessage(s_dlg, 1, MSGtr(MESGWarnMustSpecifyUserID));
        gtk_widget_grab_focus(W("edtUser"));
        free(target->server);
        target->server = NULL;
        return 0;
    }
    const char *password = entryText("edtPassword");
    free(target->user);
    target->user = strdup(user ? user : "");
    if (target->password) {
        memset(target->password, 0, strlen(target->password));
        free(target->password);
    }
    target->password = strdup(password ? password : "");
    return 1;
}

// Hands the current fields to the connection manager, and only when they are complete. The
// handlers that contact the server call it first and give up on 0, the message having been shown
// already. The temporary struct is on the stack, so its contents are freed but not the struct.
static int applyLoginFields(void)
{
    TvmConnection tmp;
    memset(&tmp, 0, sizeof tmp);
    int ok = readLoginFields(&tmp, 1);
    if (ok)
        CONNmngrSetConnInfo(tmp.server, tmp.port, tmp.user, tmp.password);
    CONNECTfreeTvmConnection(&tmp);
    return ok;
}

// After a refused login the password is the likely thing to type: focus goes there when it is
// empty, otherwise to the user ID.
static void focusLoginField(void)
{
    const char *pw = entryText("edtPassword");
    gtk_widget_grab_focus(W(pw && *pw ? "edtUser" : "edtPassword"));
}

// ---- filling the window ----

// The record's file as the menu's one item; the identity kept beside its text (a listed
// file's) goes with it while it still names that text.
static void fillMenuFrom(GtkWidget *option, const char *name, int global, const char *own, const char *group,
                         int clear)
{
    // With no name the clear argument decides: 1 puts the menu back to its placeholder, 0 leaves
    // the current choice standing.
    if (name && *name) {
        resetFileMenu(option);
        // The same value goes to addFileItem and to selectFileItem below; if they differed, the
        // new item would not match its own flag and the placeholder would stay selected.
        int bold = CONNmngrIsGroupFile(name) || global;
        addFileItem(option, name, NULL, bold);
        // The identity is attached only if formatting group and own name again gives exactly the
        // text shown. A record whose text was changed since then keeps the text alone, and its
        // stale identity is dropped.
        char *shown = own ? CONNmngrMakeFilename(group, own) : NULL;
        if (shown && !strcmp(shown, name))
            setLastItemIdentity(option, own, group);
        free(shown);
        selectFileItem(option, name, bold);
    } else if (clear) {
        resetFileMenu(option);
    }
}

// Puts a record into the window. With clear 0 missing values leave the widgets alone, so a partial
// record can be laid over what is there; with clear 1 they empty the user, the password and the
// menus. The host is never emptied here, even with clear 1.
static void fillFromConnection(const TvmConnection *c, int clear)
{
    if (!c)
        return;
    if (c->server && *c->server) {
        char *full = CONNECTgetFullServerName(c);
        // Bytes that are not UTF-8 go to setEntry unchanged, because it keeps them for later use;
        // making them displayable first would lose the original host name.
        if (full && !g_utf8_validate(full, -1, NULL)) {
            setEntry("edtHost", full);
        } else {
            gchar *shown = GTKsafeText(full ? full : "", HOST_MAX);
            setEntry("edtHost", shown);
            g_free(shown);
        }
        free(full);
    }
    // A user that is empty but not NULL does replace the field, even with clear 0. The password
    // below differs: there an empty text counts as missing.
    if (c->user)
        setEntry("edtUser", c->user);
    else if (clear)
        setEntry("edtUser", "");
    if (c->password && *c->password)
        setEntry("edtPassword", c->password);
    else if (clear)
        setEntry("edtPassword", "");
    fillMenuFrom(W("cmbXdeskset"), c->xdesksetName, c->xdesksetShared, c->xdesksetOwn, c->xdesksetGroup, clear);
    fillMenuFrom(W("cmbXrunspec"), c->xrunspecName, c->xrunspecShared, c->xrunspecOwn, c->xrunspecGroup, clear);
}

// Appends the display form of one record's host and port. A record without a server or with a port
// of zero or less is skipped and gives NULL, leaving the list as it was. The added text belongs to
// the list and is freed by its owner with g_free.
GList *addHostToHostCombo(const TvmConnection *c, GList **list)
{
    if (!c || !c->server || !*c->server || c->port <= 0)
        return NULL;
    char *full = CONNECTgetFullServerName(c);
    if (!full)
        return NULL;
    gchar *text = GTKbytesAsText(full);
    gchar *shown = GTKsafeText(text, HOST_MAX);
    g_free(text);
    free(full);
    *list = g_list_append(*list, shown);
    return *list;
}

static void fillHostCombo(TvmConnection *record)
{
    PLIST loaded = (PLIST)LAUNCHERgetCachedConnections();
    PLIST list = NULL;
    TvmConnection *front = NULL;
    // The record goes to the front only when it says more than a host: a password, user, xdeskset
    // or xrunspec has to be present. With a bare host the first cached connection is the one that
    // fills the window.
    if (record && record->server && *record->server &&
        ((record->password && *record->password) || (record->user && *record->user) ||
         (record->xdesksetName && *record->xdesksetName) || (record->xrunspecName && *record->xrunspecName))) {
        front = CONNECTtvmConnectionDup(record);
        if (front)
            PLIST_AddToEnd(&list, front);
    }
    // The cached records are only borrowed: the new list has its own nodes but points at the same
    // data.
    for (PLIST n = loaded; n; n = n->next)
        if (n->data)
            PLIST_AddToEnd(&list, n->data);
    if (!list)
        return;
    GList *strings = NULL;
    for (PLIST n = list; n; n = n->next)
        addHostToHostCombo((const TvmConnection *)n->data, &strings);
    GtkWidget *combo = W("cmbHost");
    // GtkCombo builds its own list items from the strings, so they can be freed right after.
    if (strings && combo)
        gtk_combo_set_popdown_strings(GTK_COMBO(combo), strings);
    g_list_free_full(strings, g_free);
    // The front of the list also fills the window, clearing what it lacks. Callers therefore save
    // the current selections into the record before they come here.
    fillFromConnection((const TvmConnection *)list->data, 1);
    // Only the nodes are released by this call; of the records, the duplicate made above is the
    // one this function owns and frees.
    PLIST_DeleteList(list, NULL);
    if (front) {
        CONNECTfreeTvmConnection(front);
        free(front);
    }
}

// ---- menus from the server ----

static void listItem(GtkWidget *option, const UserFileListEntry *e, int canEdit)
{
    if (!e || !e->file)
        return;
    const UserFile *f = e->file;
    const char *icon;
    // These files get the global icon whether or not the user may edit; the edit right only
    // separates the remaining two icons.
    if (f->shared || f->type == 'e' || f->type == 'f')
        icon = "iconGlobal";
    else if (canEdit)
        icon = "iconEditable";
    else
        icon = "iconUser";
    char *name = CONNmngrFormatFilename(f);
    if (!name)
        return;
    // The test is nonzero just for "iconGlobal", so this icon alone makes the item bold and flags
    // it as shared.
    addFileItem(option, name, icon, strcmp(icon, "iconEditable") && strcmp(icon, "iconUser"));
    free(name);
    int t = f->type;
    // Group and shared flag are independent: an unshared file of type 'd' gets a plain label yet
    // still records its owner as the group, while one of a type outside these four is recorded
    // with no group.
    int grouped = t == 'd' || t == 'e' || t == 'f' || t == 'g';
    setLastItemIdentity(option, f->name ? f->name : "", grouped ? (f->owner ? f->owner : "") : NULL);
}

// 0 refreshed, 1 refused.
static int refreshFileMenu(GtkWidget *option)
{
    if (!applyLoginFields())
        return 1;
    PLIST list = NULL;
    int xr = isXrunspecMenu(option);
    // This exchange may run nested windows in which the dialog can be closed, hence the tests of
    // s_dlg further down. A result of 1 is success; the list is freed on every path.
    int result = xr ? CONNmngrGetXrunspecFileList(&list) : CONNmngrGetXdskFileList(&list);
    int canEdit = xr ? CONNmngrUserCanEditXrunspec() : CONNmngrUserCanEditXdeskset();
    if (result != 1) {
        freeUserFileList(list);
        if (s_dlg) {
            ShowLastError(s_dlg, result);
            focusLoginField();
        }
        return 1;
    }
    if (!s_dlg) {
        freeUserFileList(list);
        return 1;
    }
    int global;
    // Name and identity are copied before the reset destroys the items that hold them, and are
    // used to select the same file again among the new ones. If it is no longer listed, the
    // placeholder stays selected.
    char *name = getFileSelection(option, &global);
    char *own = NULL, *group = NULL;
    int known = getFileIdentity(option, &own, &group);
    resetFileMenu(option);
    gtk_window_present(GTK_WINDOW(s_dlg));
    gtk_widget_grab_focus(option);
    for (PLIST n = list; n; n = n->next)
        listItem(option, (const UserFileListEntry *)n->data, canEdit);
    selectFileItemOf(option, name, global, known, group);
    g_free(name);
    free(own);
    free(group);
    freeUserFileList(list);
    return 0;
}

// Gives the state of the window that exists now, or NULL. Idle and timeout callbacks use it
// because they are not removed when the window is destroyed and may fire afterwards.
static ConnectionDlgData *dataOf(void)
{
    return s_dlg ? (ConnectionDlgData *)g_object_get_data(G_OBJECT(s_dlg), "tvmxc-conndlg") : NULL;
}

// Opens the refreshed menu by sending its option menu a press of the space key. The press passes
// through onMenuPress, which lets it by because pPendingMenu is set, so that pointer must stay set
// until the event has been handled.
static gboolean popupIdle(gpointer)
{
    ConnectionDlgData *d = dataOf();
    if (!d || !d->pPendingMenu)
        return FALSE;
    GtkWidget *option = d->pPendingMenu;
    GtkWidget *menu = gtk_option_menu_get_menu(GTK_OPTION_MENU(option));
    if (menu && !GTK_WIDGET_MAPPED(menu) && option->window) {
        GdkEvent *ev = gdk_event_new(GDK_KEY_PRESS);
        // gdk_event_free drops a reference on the window and frees the key string, so the event
        // needs its own reference and a GLib copy.
        ev->key.window = GDK_WINDOW(g_object_ref(option->window));
        ev->key.send_event = TRUE;
        ev->key.time = gtk_get_current_event_time();
        ev->key.keyval = GDK_space;
        ev->key.hardware_keycode = 32;
        ev->key.string = g_strdup(" ");
        ev->key.length = 1;
        gtk_widget_event(option, ev);
        gdk_event_free(ev);
        // A pop-up whose grab was refused (another client held the pointer a moment) does
        // not show: tried again a few times.
        if ((d = dataOf()) && d->pPendingMenu == option && !GTK_WIDGET_MAPPED(menu) && ++d->nPendingTries < 10) {
            // The count is raised before the comparison, so tries 1 to 9 each schedule another
            // after 100 ms and the tenth gives up: about 0.9 seconds in all. A new source is added
            // each time, so this one ends with FALSE.
            g_timeout_add(100, popupIdle, NULL);
            return FALSE;
        }
    }
    if ((d = dataOf())) {
        // Clearing the pointer makes the next real press start a new refresh. Without it the menu
        // would go on opening with an old list.
        d->pPendingMenu = NULL;
        d->nPendingTries = 0;
    }
    return FALSE;
}

// The refresh runs from the main loop, never inside the option menu's own press: its login
// may run nested windows (prompts, the certificate question) and its list replaces the menu,
// and the press, carried on afterwards, would pop up the new menu with the stale press's
// grab and time. A refreshed menu is opened by the synthetic key of popupIdle.
static gboolean refreshIdle(gpointer)
{
    ConnectionDlgData *d = dataOf();
    if (!d || !d->pRefreshMenu)
        return FALSE;
    GtkWidget *option = d->pRefreshMenu;
    int refused = refreshFileMenu(option);
    // The state is fetched again because the window may have been closed during the login or the
    // exchange.
    if (!(d = dataOf()))
        return FALSE;
    // Cleared only after the refresh, so presses that arrive in its nested windows are swallowed
    // by onMenuPress and do not start a second one.
    d->pRefreshMenu = NULL;
    if (!refused) {
        d->pPendingMenu = option;
        popupIdle(NULL);
    }
    return FALSE;
}

// Intercepts the presses that would open the menu and starts a refresh in their place. Other keys
// and buttons go on to GTK, and so does everything while pPendingMenu is set.
static gboolean onMenuPress(GtkWidget *option, GdkEvent *event, gpointer data)
{
    ConnectionDlgData *d = (ConnectionDlgData *)data;
    int opens = (event->type == GDK_BUTTON_PRESS && event->button.button == 1) ||
                (event->type == GDK_KEY_PRESS && (event->key.keyval == GDK_space || event->key.keyval == GDK_Down ||
                                                  event->key.keyval == GDK_KP_Down));
    if (!opens || d->pPendingMenu)
        return FALSE;
    // At most one refresh is scheduled. While one is due or running, for either menu, a further
    // press is dropped but still returns TRUE, so the menu does not open with its old content.
    if (!d->pRefreshMenu && !d->pClosedMenu) {
        d->pRefreshMenu = option;
        g_idle_add(refreshIdle, NULL);
    }
    return TRUE;
}

// ---- Run, Resume, Join ----

static void closeConnectionDlg(ConnectionDlgData *d);

static void closeMonitors(void)
{
    StartupMonitor_add_string(NULL);
    AutoReconnectDlgDestory();
}

static void startStartupMonitor(void)
{
    GtkWidget *item = W("mnuShowStartupMonitor");
    // The menu item's state is used, not the stored setting; onStartupMonitor keeps the two in
    // step.
    SetStartupMonitor(s_dlg, item && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
    StartupMonitor_add_string(MSGtr(MESGInfoStatusMonitorStarted));
}

// The text and flag of a menu's selection, and beside them a listed file's identity (else none).
static void writeSelection(GtkWidget *option, char **name, int *shared, char **own, char **group)
{
    int g;
    char *text = getFileSelection(option, &g);
    free(*name);
    *name = strdup(text);
    *shared = g;
    g_free(text);
    free(*own);
    free(*group);
    *own = *group = NULL;
    getFileIdentity(option, own, group);
}

static void writeSelections(TvmConnection *c)
{
    writeSelection(W("cmbXdeskset"), &c->xdesksetName, &c->xdesksetShared, &c->xdesksetOwn, &c->xdesksetGroup);
    writeSelection(W("cmbXrunspec"), &c->xrunspecName, &c->xrunspecShared, &c->xrunspecOwn, &c->xrunspecGroup);
}

// Writes the menus into the record and starts a session with them. The result is the launcher's
// code, or 0 when one of the files could not be worked out. The callers treat 1 and 10 as done and
// 162 as the sign to show the suspended sessions.
static int launchFromDlg(ConnectionDlgData *d, int reportSuspended)
{
    TvmConnection *c = d->pConnection;
    writeSelections(c);
    // A file the server listed goes by its identity; one known by its text alone (a
    // document's, the command line's) is split at '@'.
    char *xd = NULL, *xr = NULL, *xdGroup = NULL, *xrGroup = NULL;
    if (!CONNmngrRecordFile(c, 0, &xd, &xdGroup) || !CONNmngrRecordFile(c, 1, &xr, &xrGroup)) {
        free(xd);
        free(xdGroup);
        return 0;
    }
    int r = LAUNCHERlaunchProxy(s_dlg, xd, NULL, xdGroup, c->xdesksetShared, xr, NULL, xrGroup, c->xrunspecShared,
                                reportSuspended);
    free(xd);
    free(xr);
    free(xdGroup);
    free(xrGroup);
    return r;
}

// Shared by Resume and by a Run that came back with 162. Answer 1 starts a new session, 0 resumes
// the chosen one, and any other answer just returns to the window. The monitors are closed in
// every case.
static void runSuspendedSessionsDlg(ConnectionDlgData *d)
{
    char *session = NULL, *xdeskset = NULL;
    int answer = RunSuspendedSessionsDlg(s_dlg, &session, &xdeskset);
    if (answer == 1) {
        int r = launchFromDlg(d, 0);
        if (r == 1 || r == 10) {
            // Both codes close the dialog but only 1 counts as launched, so with 10 the fields are
            // not copied back and RunConnectionDlg returns 0.
            d->bLaunched = r == 1;
            closeConnectionDlg(d);
        } else if (s_dlg) {
            ShowLastError(s_dlg, r);
        }
    } else if (answer == 0) {
        LAUNCHERcacheConnInfo(d->pConnection);
        int r = LAUNCHERresumeSession(session ? session : "", xdeskset ? xdeskset : "");
        if (r == 1) {
            TvmConnection *c = d->pConnection;
            const char *x = xdeskset ? xdeskset : "";
            // The returned text may carry a prefix that ends at the last semicolon. "-a;b" gives
            // the shared flag 1 and the name "b"; "b" has neither mark and gives 0 and "b".
            const char *semi = strrchr(x, ';');
            d->bLaunched = 1;
            c->xdesksetShared = x[0] == '-';
            free(c->xdesksetName);
            c->xdesksetName = strdup(semi ? semi + 1 : x);
            closeConnectionDlg(d);
        } else if (s_dlg) {
            ShowLastError(s_dlg, r);
        }
    }
    closeMonitors();
    free(session);
    free(xdeskset);
    if (s_dlg)
        gtk_window_present(GTK_WINDOW(s_dlg));
}

static void onRun(GtkWidget *, gpointer data)
{
    ConnectionDlgData *d = (ConnectionDlgData *)data;
    if (!s_dlg || !applyLoginFields())
        return;
    // Started only after the fields were accepted, so a missing host or user does not open the
    // monitor.
    startStartupMonitor();
    int r = launchFromDlg(d, 1);
    if (r == 1 || r == 10) {
        d->bLaunched = r == 1;
        closeConnectionDlg(d);
    } else if (r == 162) {
        runSuspendedSessionsDlg(d);
    } else if (s_dlg) {
        // The error is shown before the monitors close and the focus returns to the login fields.
        // If the window was destroyed during the launch, none of this is tried.
        ShowLastError(s_dlg, r);
        closeMonitors();
        gtk_window_present(GTK_WINDOW(s_dlg));
        focusLoginField();
    }
}

static void onResume(GtkWidget *, gpointer data)
{
    if (!s_dlg || !applyLoginFields())
        return;
    startStartupMonitor();
    runSuspendedSessionsDlg((ConnectionDlgData *)data);
}

// Joins the session that onJoin stored, from the main loop and so after the session list's own
// call has returned. It relies on onJoin having passed applyLoginFields.
static gboolean joinShareSesion(gpointer)
{
    ConnectionDlgData *d = dataOf();
    if (!d)
        return FALSE;
    startStartupMonitor();
    int r = LAUNCHERjoinSession(d->szSession ? d->szSession : "");
    if (r == 1) {
        d->bLaunched = 1;
        LAUNCHERcacheConnInfo(d->pConnection);
        closeConnectionDlg(d);
    } else if (s_dlg) {
        ShowLastError(s_dlg, r);
    }
    closeMonitors();
    // Still valid after closeConnectionDlg: d belongs to the frame of RunConnectionDlg, which
    // cannot go on until this callback has returned.
    g_free(d->szSession);
    d->szSession = NULL;
    return FALSE;
}

static void onJoin(GtkWidget *, gpointer data)
{
    ConnectionDlgData *d = (ConnectionDlgData *)data;
    if (!s_dlg || !applyLoginFields())
        return;
    g_free(d->szSession);
    d->szSession = NULL;
    char *session = NULL;
    int answer = RunSharableSessionsDlg(s_dlg, &session);
    // The dialog's text comes from malloc and the field is GLib memory, so it is copied and the
    // original freed. Answer 0 is the one that joins.
    if (session) {
        d->szSession = g_strdup(session);
        free(session);
    }
    if (answer == 0 && s_dlg)
        g_idle_add(joinShareSesion, NULL);
}

// ---- file managers ----

static void openManager(GtkWidget *button, gpointer data)
{
    ConnectionDlgData *d = (ConnectionDlgData *)data;
    if (!s_dlg || !applyLoginFields())
        return;
    // The connection is made before the manager opens, so a failed login is reported here and no
    // manager appears. The edit rights are asked for after it.
    int r = CONNmngrEnsureServerConnection();
    if (r != 1) {
        if (s_dlg) {
            ShowLastError(s_dlg, r);
            focusLoginField();
        }
        return;
    }
    int xr = button == W("btnXrunspec");
    int g;
    char *name = getFileSelection(W(xr ? "cmbXrunspec" : "cmbXdeskset"), &g);
    free(d->szMgrFile);
    // Starts the manager on the file now selected. The text is copied to malloc memory because the
    // field is released with free.
    d->szMgrFile = strdup(name);
    d->bMgrFileGlobal = g;
    free(d->szMgrGroup);
    d->szMgrGroup = NULL;
    // Cleared for each opening: until onManagerClosed reports a chosen file, the group is not used
    // to pick an item.
    d->bMgrFileChosen = 0;
    g_free(name);
    if (xr)
        d->pXrunspecMgr = RunXrunspecManager(s_dlg, &d->szMgrFile, &d->bMgrFileGlobal, &d->szMgrGroup,
                                             CONNmngrUserCanEditXrunspec(), 0);
    else
        d->pXdesksetMgr = RunXdesksetManager(s_dlg, &d->szMgrFile, &d->bMgrFileGlobal, &d->szMgrGroup,
                                             CONNmngrUserCanEditXdeskset());
}

// The refresh after a file manager closed runs from the main loop, not inside the manager's
// destroy: its login may run nested windows (prompts, the certificate question, boxes).
static gboolean managerClosedIdle(gpointer)
{
    ConnectionDlgData *d = dataOf();
    if (!d || !d->pClosedMenu)
        return FALSE;
    GtkWidget *option = d->pClosedMenu;
    // Copied because the refresh can rewrite or destroy the entry that owns the text.
    gchar *host = g_strdup(entryText("edtHost"));
    // The result is not needed: after a refusal the old menu is still there, and the selection
    // below is tried on it.
    refreshFileMenu(option);
    if (!(d = dataOf())) {
        g_free(host);
        return FALSE;
    }
    d->pClosedMenu = NULL;
    selectFileItemOf(option, d->szMgrFile, d->bMgrFileGlobal, d->bMgrFileChosen, d->szMgrGroup);
    free(d->szMgrFile);
    d->szMgrFile = NULL;
    free(d->szMgrGroup);
    d->szMgrGroup = NULL;
    // The record takes the selections before fillHostCombo runs, because that refills the menus
    // from the front record and would lose the file just chosen.
    writeSelections(d->pConnection);
    readLoginFields(d->pConnection, 0);
    // A host missing from the cache means the drop-down does not offer it yet, so the list is
    // rebuilt with the record in front; a known host leaves the list alone.
    if (!host || !*host || !LAUNCHERgetCachedConnection(host))
        fillHostCombo(d->pConnection);
    LAUNCHERcacheConnInfo(d->pConnection);
    g_free(host);
    gtk_window_present(GTK_WINDOW(s_dlg));
    gtk_widget_grab_focus(W("edtPassword"));
    return FALSE;
}

static void onManagerClosed(GtkWidget *, gpointer dialog, gint code, gpointer data)
{
    ConnectionDlgData *d = (ConnectionDlgData *)data;
    GtkWidget *option;
    if (dialog && dialog == d->pXrunspecMgr) {
        d->pXrunspecMgr = NULL;
        option = W("cmbXrunspec");
    } else if (dialog && dialog == d->pXdesksetMgr) {
        d->pXdesksetMgr = NULL;
        option = W("cmbXdeskset");
    } else {
        // A notification about a dialog that is neither manager is ignored.
        return;
    }
    // Tested before the pointer is set: if a refresh is already due, no second idle is added, and
    // the pending one handles the menu stored last.
    if (!d->pClosedMenu)
        g_idle_add(managerClosedIdle, NULL);
    d->pClosedMenu = option;
    // Only a close with code 0 makes szMgrGroup count, even when it is NULL and so means no group.
    d->bMgrFileChosen = code == 0;
}

// ---- host history ----

static gboolean onHostKey(GtkWidget *, GdkEventKey *, gpointer data)
{
    ConnectionDlgData *d = (ConnectionDlgData *)data;
    replaceText(&d->szLastHost, entryText("edtHost"));
    return FALSE;
}

// The combo selects the item that matches the entry on every change of its text, so a host
// typed, pasted or dropped into the entry selects an item too: only a change that the list
// makes (its arrow keys, its pop-up, a selection made in it) chooses a host. A change of the
// text made while none of the combo's own widgets is handling a signal is the user's.
static int comboIsActing(void)
{
    GtkCombo *combo = GTK_COMBO(W("cmbHost"));
    return combo && (g_signal_get_invocation_hint(combo->list) || g_signal_get_invocation_hint(combo->popwin) ||
                     g_signal_get_invocation_hint(combo->button) || g_signal_get_invocation_hint(combo));
}

// Runs before the entry changes its text. The order is: this flag is set, the text changes, the
// combo selects the matching item, onHostChosen reads the flag, and onHostChanged clears it. A
// text written by setEntry outside the combo's own signals is marked in the same way as typing.
static void onHostEditing(GtkEditable *, gpointer data)
{
    ((ConnectionDlgData *)data)->bHostEdited = !comboIsActing();
}

static void onHostInsert(GtkEditable *e, gchar *, gint, gint *, gpointer data)
{
    onHostEditing(e, data);
}

static void onHostDelete(GtkEditable *e, gint, gint, gpointer data)
{
    onHostEditing(e, data);
}

// Runs after the combo's own handler of the change, which selects the matching item.
static void onHostChanged(GtkEditable *, gpointer data)
{
    ((ConnectionDlgData *)data)->bHostEdited = 0;
}

static void onHostChosen(GtkWidget *, gpointer data)
{
    ConnectionDlgData *d = (ConnectionDlgData *)data;
    const char *host = entryText("edtHost");
    if (!s_dlg || !host || d->bLoadingDoc)
        return;
    if (d->bHostEdited) {
        // The text is still remembered, so that choosing the same host from the list later does
        // not reload its record.
        replaceText(&d->szLastHost, host);
        return;
    }
    // The list empties the entry before it writes the chosen host.
    if (!*host || (d->szLastHost && !strcmp(host, d->szLastHost)))
        return;
    // fillFromConnection rewrites the host entry, which would invalidate the pointer from
    // entryText, so a copy is used from here on. The cached record stays with the cache.
    gchar *copy = g_strdup(host);
    TvmConnection *c = LAUNCHERgetCachedConnection(copy);
    if (c)
        fillFromConnection(c, 1);
    replaceText(&d->szLastHost, copy);
    g_free(copy);
}

// ---- closing ----

static void closeConnectionDlg(ConnectionDlgData *d)
{
    closeMonitors();
    if (!s_dlg)
        return;
    if (d->bLaunched)
        readLoginFields(d->pConnection, 0);
    GdkWindow *gw = s_dlg->window;
    if (gw) {
        GdkRectangle frame;
        gint w = 0, h = 0;
        gdk_window_get_frame_extents(gw, &frame);
        gdk_drawable_get_size(gw, &w, &h);
        // The frame includes title bar and borders. A frame of 310 by 360 around a 300 by 330
        // window gives 10 and 30, and an extra of 20; the extra is never negative.
        s_decoWidth = frame.width - w;
        s_decoHeight = frame.height - h;
        s_decoExtra = s_decoHeight > s_decoWidth ? s_decoHeight - s_decoWidth : 0;
    }
    gtk_widget_destroy(s_dlg);
}

// Either pointer may be NULL. With the measured 10, 30 and 20 it gives 10 by 30, and 30 by 50 when
// the ScrollBar setting is on.
void GuiGetWinDecorationSize(int *width, int *height)
{
    int extra = XDESKSETget()->ScrollBar ? s_decoExtra : 0;
    if (width)
        *width = s_decoWidth + extra;
    if (height)
        *height = s_decoHeight + extra;
}

static void setDlgTitle(ConnectionDlgData *d)
{
    if (!s_dlg)
        return;
    if (!d->szDocName) {
        gtk_window_set_title(GTK_WINDOW(s_dlg), MSGtr(MESGtvmClient));
        return;
    }
    // A document name may hold bytes that are not UTF-8, and GTK needs valid text for a title.
    gchar *name = GTKsafeText(d->szDocName, 0);
    gchar *t = g_strconcat(MSGtr(MESGtvmClient), " - ", name, NULL);
    gtk_window_set_title(GTK_WINDOW(s_dlg), t);
    g_free(t);
    g_free(name);
}

// ---- documents ----

static char *stripOldDocExt(const char *text)
{
    if (!text)
        return NULL;
    gchar *copy = g_strstrip(g_strdup(text));
    char *dot = strrchr(copy, '.');
    if (dot && (!strcmp(dot, ".tvm") || !strcmp(dot, ".tvm7"))) {
        *dot = 0;
        return copy;
    }
    g_free(copy);
    return NULL;
}

// Writes the fields to szDocPath through a temporary record, leaving the dialog's own record
// untouched. The user ID is not required here. The save function returns 0 for failure, the
// opposite of a usual status code.
static void saveDocument(ConnectionDlgData *d)
{
    TvmConnection tmp;
    memset(&tmp, 0, sizeof tmp);
    if (readLoginFields(&tmp, 0)) {
        writeSelections(&tmp);
        int r = CONNECTsaveConnectionDoc(d->szDocPath, &tmp);
        if (r != 0) {
            setDlgTitle(d);
        } else {
            gchar *text = g_strconcat(MSGtr(MESGWarnFileCannotSave), d->szDocPath ? d->szDocPath : "", NULL);
            ShowMessage(s_dlg, 0, 1, text);
            g_free(text);
        }
    }
    CONNECTfreeTvmConnection(&tmp);
}

// Empties the window and forgets the document's name and path, so the next Save asks for a file.
// The directory is kept as the place where that dialog starts.
static void onNew(GtkWidget *, gpointer data)
{
    ConnectionDlgData *d = (ConnectionDlgData *)data;
    setEntry("edtHost", "");
    setEntry("edtUser", "");
    setEntry("edtPassword", "");
    resetFileMenu(W("cmbXrunspec"));
    resetFileMenu(W("cmbXdeskset"));
    replaceText(&d->szDocName, NULL);
    replaceText(&d->szDocPath, NULL);
    setDlgTitle(d);
}

// The comparison keeps a late destroy of an earlier selector from clearing the pointer to a newer
// one.
static void onFileSelGone(GtkWidget *sel, gpointer data)
{
    ConnectionDlgData *d = (ConnectionDlgData *)data;
    if (d->pFileSel == sel)
        d->pFileSel = NULL;
}

static void onOpenOk(GtkWidget *sel, gpointer data)
{
    ConnectionDlgData *d = (ConnectionDlgData *)data;
    gchar *path = g_strdup(gtk_file_selection_get_filename(GTK_FILE_SELECTION(sel)));
    gtk_widget_hide(sel);
    if (!GuiValidFilename(s_dlg, path, 1, kDocExt, &d->szDocDir, &d->szDocPath, &d->szDocName)) {
        g_free(path);
        return;
    }
    g_free(path);
    // The path, name and directory were stored by GuiValidFilename just before, so reading uses
    // the checked path and not the selector's raw text.
    TvmConnection *doc = CONNECTreadConnectionDoc(d->szDocPath);
    if (!doc) {
        const char *err = UTILSgetLastErrorMsg();
        ShowMessage(s_dlg, 0, 1, err ? err : "");
        // The error text is cleared once shown, so that a later failure does not report it again.
        UTILSsetLastErrorMsg("");
        return;
    }
    setDlgTitle(d);
    d->bLoadingDoc = 1;
    fillFromConnection(doc, 1);
    // The document's host counts as handled before the flag is cleared, so selecting it in the
    // list later does not replace the document's values.
    replaceText(&d->szLastHost, entryText("edtHost"));
    d->bLoadingDoc = 0;
    const VER *mine = TVMCgetVersion();
    // The advice to save again appears for a document without a version, and for one of another
    // product that is older than this program. The same product gives no message, even with a
    // lower version.
    if (!doc->documentVersion ||
        (!VER_sameProduct(mine, doc->documentVersion) && VER_greaterThan(mine, doc->documentVersion)))
        ShowWarningMessage(s_dlg, 1, MSGtr(MESGInfoResaveOldTvmFile));
    CONNECTfreeTvmConnection(doc);
    free(doc);
}

static void onOpen(GtkWidget *, gpointer data)
{
    ConnectionDlgData *d = (ConnectionDlgData *)data;
    if (d->pFileSel)
        return;
    gchar *initial = d->szDocDir ? g_build_filename(d->szDocDir, "/", NULL) : g_strdup("");
    d->pFileSel = GTKcreateFileSelection(s_dlg, N_("Open File"), G_CALLBACK(onOpenOk), d, NULL, initial);
    g_free(initial);
    if (d->pFileSel)
        g_signal_connect(d->pFileSel, "destroy", G_CALLBACK(onFileSelGone), d);
}

// Runs from the main loop because onSaveAs refuses while pFileSel is set, and inside the
// selector's own OK handler the selector still exists.
static gboolean saveAsAgain(gpointer)
{
    GtkWidget *item = W("mnuSaveAs");
    if (item)
        gtk_menu_item_activate(GTK_MENU_ITEM(item));
    return FALSE;
}

static void onSaveAsOk(GtkWidget *sel, gpointer data)
{
    ConnectionDlgData *d = (ConnectionDlgData *)data;
    gchar *path = g_strdup(gtk_file_selection_get_filename(GTK_FILE_SELECTION(sel)));
    gtk_widget_hide(sel);
    if (GuiValidFilename(s_dlg, path, 0, kDocExt, &d->szDocDir, &d->szDocPath, &d->szDocName)) {
        saveDocument(d);
        if (s_dlg)
            gtk_window_present(GTK_WINDOW(s_dlg));
    } else if (s_dlg) {
        // A refused name opens Save As again instead of dropping the user's request.
        g_idle_add(saveAsAgain, NULL);
    }
    g_free(path);
}

static void onSaveAs(GtkWidget *, gpointer data)
{
    ConnectionDlgData *d = (ConnectionDlgData *)data;
    if (d->pFileSel)
        return;
    char *stem = stripOldDocExt(d->szDocPath);
    CONNECTfreeTvmConnection(d->pConnection);
    // Without a valid host the selector is not opened; the message has already been shown by
    // readLoginFields.
    if (!readLoginFields(d->pConnection, 0)) {
        g_free(stem);
        return;
    }
    if (!d->szDocPath && d->szDocDir)
        d->szDocPath = g_build_filename(d->szDocDir, MSGtr("NewConnection.tvm8"), NULL);
    // In order of preference: the old document's path without its extension, then the current or
    // freshly made path, then the directory. For "/d/a.tvm7" the selector starts at "/d/a".
    const char *initial = stem ? stem : d->szDocPath ? d->szDocPath : d->szDocDir;
    d->pFileSel = GTKcreateFileSelection(s_dlg, N_("Save As"), G_CALLBACK(onSaveAsOk), d, NULL, initial);
    g_free(stem);
    if (d->pFileSel)
        g_signal_connect(d->pFileSel, "destroy", G_CALLBACK(onFileSelGone), d);
}

static void onSave(GtkWidget *, gpointer data)
{
    ConnectionDlgData *d = (ConnectionDlgData *)data;
    char *old = stripOldDocExt(d->szDocName);
    // Writes straight to the file only when the document has a name with no old extension. A
    // ".tvm" or ".tvm7" document goes through Save As, so the old file is not overwritten in
    // place.
    if (d->szDocName && !old)
        saveDocument(d);
    else
        onSaveAs(NULL, d);
    g_free(old);
}

// ---- settings menus ----

static int itemActive(GtkWidget *item)
{
    return item && GTK_IS_CHECK_MENU_ITEM(item) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
}

// Swaps the Run button's picture and the toolbar's icon size together. The new image is shown
// explicitly because the window's show_all ran before it existed, and it takes over the name
// "imgRun".
static void setRunPicture(int large)
{
    GtkWidget *run = W("btnRun");
    if (!run)
        return;
    GtkWidget *img = runPicture(large);
    gtk_widget_show(img);
    gtk_tool_button_set_icon_widget(GTK_TOOL_BUTTON(run), img);
    GTKhookupObject(s_dlg, img, "imgRun");
    GtkWidget *bar = W("toolbar");
    if (bar)
        gtk_toolbar_set_icon_size(GTK_TOOLBAR(bar), large ? GTK_ICON_SIZE_LARGE_TOOLBAR : GTK_ICON_SIZE_SMALL_TOOLBAR);
}

static void onLargeIcons(GtkWidget *item, gpointer)
{
    int large = itemActive(item);
    // The stored setting has the opposite sense of the menu item.
    SETTINGSgetSettings()->SmallIcons = !large;
    setRunPicture(large);
}

static void onLogging(GtkWidget *item, gpointer)
{
    int on = itemActive(item);
    CONFIGsetLogging(on);
    if (on)
        LOGstartLog();
    else
        LOGendLog();
}

static void onStartupMonitor(GtkWidget *item, gpointer)
{
    SETTINGSgetSettings()->StartupMonitor = itemActive(item);
}

static void clearImages(void)
{
    qrnCleanupAllCachedFiles(CONFIGgetUserTVMVerDir());
}

static void clearFonts(void)
{
    // The fonts are removed only when the check for another running instance gives 1.
    if (checkForAnotherInstance(s_dlg, 1) == 1)
        UTILScleanupFonts();
}

static void clearConnections(ConnectionDlgData *d)
{
    MRU_clear();
    GtkWidget *combo = W("cmbHost");
    if (combo)
        gtk_list_clear_items(GTK_LIST(GTK_COMBO(combo)->list), 0, -1);
    // The list is filled again at once, so the dialog's own record can reappear in it while the
    // stored connections are gone.
    fillHostCombo(d->pConnection);
}

static void onClearImages(GtkWidget *, gpointer) { clearImages(); }
static void onClearFonts(GtkWidget *, gpointer) { clearFonts(); }
static void onClearConnections(GtkWidget *, gpointer data) { clearConnections((ConnectionDlgData *)data); }
static void onClearAll(GtkWidget *, gpointer data)
{
    clearImages();
    clearFonts();
    // The steps before may show a box, during which the window can be closed.
    if (s_dlg)
        clearConnections((ConnectionDlgData *)data);
}

static void onLanguage(GtkWidget *item, gpointer data)
{
    // GTK activates both radio items on a change, the one switched off and the one switched on;
    // only the latter may change the language.
    if (!itemActive(item) || !s_dlg)
        return;
    if (GUIchangeLanguage(s_dlg) == 1 && s_dlg) {
        ((ConnectionDlgData *)data)->bRestart = 1;
        // Destroying the window ends the nested loop, and bRestart makes RunConnectionDlg build a
        // new window. The flag has to be set first.
        gtk_widget_destroy(s_dlg);
    }
}

static void onExit(GtkWidget *, gpointer data) { closeConnectionDlg((ConnectionDlgData *)data); }

static void onAbout(GtkWidget *, gpointer) { RunAboutDlg(s_dlg, GTK_WIN_POS_CENTER_ON_PARENT); }

// ---- building ----

enum { ROW_ITEM = 0, ROW_CHECK = 1, ROW_IMAGE = 2, ROW_SEP = 3, ROW_EMPTY = 4, ROW_RADIO = 5, ROW_RUN = 6 };

namespace {

// One menu entry. A name starting with "menu" also gets an empty submenu, and later rows name that
// submenu in their menu field. The label is NULL for separators and empty rows, and a key of 0
// means no shortcut.
struct MenuRow {
    const char *menu;   // the submenu it goes in, NULL for the bar
    const char *label;  // translated unless a radio row
    const char *name;
    int kind;
    const char *stock, *image;
    guint key;
    int ctrl;
    GCallback handler;
};

}  // namespace

// Order matters: the row that creates a submenu must stand before the rows placed in it, because
// buildMenuBar looks the parent up as it goes. "menuCache", for instance, creates "mnuCache"
// inside "mnuSettings" and is followed by its entries.
static const MenuRow kMenu[] = {
    {NULL, N_("_File"), "menuFile", ROW_ITEM, NULL, NULL, 0, 0, NULL},
    {"mnuFile", N_("_New"), "mnuNew", ROW_IMAGE, GTK_STOCK_NEW, "imgNew", GDK_n, 1, G_CALLBACK(onNew)},
    {"mnuFile", N_("_Open..."), "mnuOpen", ROW_IMAGE, GTK_STOCK_OPEN, "imgOpen", GDK_o, 1, G_CALLBACK(onOpen)},
    {"mnuFile", NULL, "sepOpen", ROW_SEP, NULL, NULL, 0, 0, NULL},
    {"mnuFile", N_("_Save"), "mnuSave", ROW_IMAGE, GTK_STOCK_SAVE, "imgSave", GDK_s, 1, G_CALLBACK(onSave)},
    {"mnuFile", N_("Save _As..."), "mnuSaveAs", ROW_IMAGE, GTK_STOCK_SAVE_AS, "imgSaveAs", 0, 0, G_CALLBACK(onSaveAs)},
    {"mnuFile", NULL, "sepExit", ROW_SEP, NULL, NULL, 0, 0, NULL},
    {"mnuFile", N_("_Exit"), "mnuExit", ROW_IMAGE, GTK_STOCK_QUIT, "imgExit", 0, 0, G_CALLBACK(onExit)},
    {NULL, N_("_View"), "menuView", ROW_ITEM, NULL, NULL, 0, 0, NULL},
    {"mnuView", N_("_Large Icons"), "mnuLargeIcons", ROW_CHECK, NULL, NULL, 0, 0, G_CALLBACK(onLargeIcons)},
    {NULL, N_("_Action"), "menuAction", ROW_ITEM, NULL, NULL, 0, 0, NULL},
    {"mnuAction", N_("_Run"), "mnuRun", ROW_RUN, NULL, NULL, GDK_r, 1, G_CALLBACK(onRun)},
    {"mnuAction", NULL, "sepRun", ROW_SEP, NULL, NULL, 0, 0, NULL},
    {"mnuAction", N_("R_esume..."), "mnuResume", ROW_ITEM, NULL, NULL, 0, 0, G_CALLBACK(onResume)},
    {"mnuAction", N_("_Join..."), "mnuJoin", ROW_ITEM, NULL, NULL, 0, 0, G_CALLBACK(onJoin)},
    {NULL, N_("_Settings"), "menuSettings", ROW_ITEM, NULL, NULL, 0, 0, NULL},
    {"mnuSettings", N_("_Enable Logging"), "mnuEnableLogging", ROW_CHECK, NULL, NULL, 0, 0, G_CALLBACK(onLogging)},
    {"mnuSettings", N_("_Show Startup Monitor"), "mnuShowStartupMonitor", ROW_CHECK, NULL, NULL, 0, 0,
     G_CALLBACK(onStartupMonitor)},
    {"mnuSettings", NULL, "sepShow", ROW_SEP, NULL, NULL, 0, 0, NULL},
    {"mnuSettings", N_("_Clear Cache"), "menuCache", ROW_ITEM, NULL, NULL, 0, 0, NULL},
    {"mnuCache", N_("_Images"), "mnuClearImages", ROW_ITEM, NULL, NULL, 0, 0, G_CALLBACK(onClearImages)},
    {"mnuCache", N_("_Fonts"), "mnuClearFonts", ROW_ITEM, NULL, NULL, 0, 0, G_CALLBACK(onClearFonts)},
    {"mnuCache", N_("_Connections"), "mnuClearConnections", ROW_ITEM, NULL, NULL, 0, 0, G_CALLBACK(onClearConnections)},
    {"mnuCache", NULL, "sepFont", ROW_EMPTY, NULL, NULL, 0, 0, NULL},
    {"mnuCache", N_("_All"), "mnuClearAll", ROW_IMAGE, GTK_STOCK_CLEAR, "imgClearAll", 0, 0, G_CALLBACK(onClearAll)},
    {"mnuSettings", NULL, "sepCache", ROW_EMPTY, NULL, NULL, 0, 0, NULL},
    {"mnuSettings", N_("_Language"), "menuLanguage", ROW_ITEM, NULL, NULL, 0, 0, NULL},
    {"mnuLanguage", "_Auto Detect", "mnuAutoDetect", ROW_RADIO, NULL, NULL, 0, 0, G_CALLBACK(onLanguage)},
    {"mnuLanguage", NULL, "sepAuto", ROW_SEP, NULL, NULL, 0, 0, NULL},
    {"mnuLanguage", "_Deutsch", "mnuGerman", ROW_RADIO, NULL, NULL, 0, 0, G_CALLBACK(onLanguage)},
    {"mnuLanguage", "_English", "mnuEnglish", ROW_RADIO, NULL, NULL, 0, 0, G_CALLBACK(onLanguage)},
    {"mnuLanguage", "E_spa\xc3\xb1ol", "mnuSpanish", ROW_RADIO, NULL, NULL, 0, 0, G_CALLBACK(onLanguage)},
    {"mnuLanguage", "_Fran\xc3\xa7" "ais", "mnuFrench", ROW_RADIO, NULL, NULL, 0, 0, G_CALLBACK(onLanguage)},
    {"mnuLanguage", "_Italiano", "mnuItalian", ROW_RADIO, NULL, NULL, 0, 0, G_CALLBACK(onLanguage)},
    {NULL, N_("H_elp"), "menuHelp", ROW_ITEM, NULL, NULL, 0, 0, NULL},
    {"mnuHelp", N_("_Contents"), "mnuContents", ROW_IMAGE, GTK_STOCK_HELP, "imgContents", GDK_F1, 0, NULL},
    {"mnuHelp", N_("_About Tolvar Vimora Client..."), "mnuAbout", ROW_ITEM, NULL, NULL, 0, 0, G_CALLBACK(onAbout)},
};

// "menuX" opens "mnuX".
static gchar *submenuName(const char *item)
{
    return g_strconcat("mnu", item + 4, NULL);
}

// Builds the bar in one pass over kMenu, hooking each item up on the window by name so that W can
// find it later. Handlers receive d as their data, so a new row needs a handler that expects it.
static GtkWidget *buildMenuBar(GtkWidget *window, GtkAccelGroup *accel, ConnectionDlgData *d)
{
    GtkWidget *bar = gtk_menu_bar_new();
    GTKhookupObject(window, bar, "menu");
    GSList *radio = NULL;
    for (const MenuRow &r : kMenu) {
        GtkWidget *w;
        switch (r.kind) {
        case ROW_CHECK:
            w = gtk_check_menu_item_new_with_mnemonic(MSGtr(r.label));
            break;
        case ROW_RADIO:
            w = gtk_radio_menu_item_new_with_mnemonic(radio, r.label);
            // The group is read again after each item because the list's head changes as items
            // join; the next radio item must be given the current head.
            radio = gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(w));
            break;
        case ROW_IMAGE: {
            w = gtk_image_menu_item_new_with_mnemonic(MSGtr(r.label));
            GtkWidget *img = gtk_image_new_from_stock(r.stock, GTK_ICON_SIZE_MENU);
            gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(w), img);
            GTKhookupObject(window, img, r.image);
            break;
        }
        case ROW_RUN:
            w = gtk_image_menu_item_new_with_mnemonic(MSGtr(r.label));
            gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(w), runPicture(0));
            break;
        case ROW_SEP:
            w = gtk_separator_menu_item_new();
            break;
        case ROW_EMPTY:
            w = gtk_menu_item_new();
            gtk_widget_set_sensitive(w, FALSE);
            break;
        default:
            w = gtk_menu_item_new_with_mnemonic(MSGtr(r.label));
            break;
        }
        // Works because hook-up happens within the same pass: the parent's submenu was registered
        // when its own row was handled.
        GtkWidget *into = r.menu ? lookup_widget(window, r.menu) : bar;
        gtk_menu_shell_append(GTK_MENU_SHELL(into), w);
        GTKhookupObject(window, w, r.name);
        if (!strncmp(r.name, "menu", 4)) {
            GtkWidget *sub = gtk_menu_new();
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
            gchar *subName = submenuName(r.name);
            GTKhookupObject(window, sub, subName);
            g_free(subName);
        }
        if (r.key)
            gtk_widget_add_accelerator(w, "activate", accel, r.key, r.ctrl ? GDK_CONTROL_MASK : (GdkModifierType)0,
                                       GTK_ACCEL_VISIBLE);
        if (r.handler)
            g_signal_connect(w, "activate", r.handler, d);
    }
    // Connected by hand because the help handler takes a topic as its data, while the rows in the
    // table are given d.
    g_signal_connect(lookup_widget(window, "mnuContents"), "activate", G_CALLBACK(on_Help), (gpointer) "Connect_dialog");
    return bar;
}

static GtkToolItem *toolButton(GtkWidget *window, GtkWidget *bar, const char *stock, const char *tip,
                               const char *label, const char *name, GCallback handler, ConnectionDlgData *d)
{
    GtkToolItem *b = gtk_tool_button_new_from_stock(stock);
    gtk_tool_button_set_label(GTK_TOOL_BUTTON(b), MSGtr(label));
    gtk_tool_button_set_use_underline(GTK_TOOL_BUTTON(b), TRUE);
    gtk_tool_item_set_tooltip_text(b, MSGtr(tip));
    gtk_toolbar_insert(GTK_TOOLBAR(bar), b, -1);
    GTKhookupObject(window, GTK_WIDGET(b), name);
    g_signal_connect(b, "clicked", handler, d);
    return b;
}

static GtkWidget *buildToolbar(GtkWidget *window, ConnectionDlgData *d)
{
    GtkWidget *bar = gtk_toolbar_new();
    gtk_toolbar_set_style(GTK_TOOLBAR(bar), GTK_TOOLBAR_ICONS);
    GTKhookupObject(window, bar, "toolbar");
    toolButton(window, bar, GTK_STOCK_NEW, N_("New"), N_("_New"), "btnNew", G_CALLBACK(onNew), d);
    toolButton(window, bar, GTK_STOCK_OPEN, N_("Open"), N_("_Open"), "btnOpen", G_CALLBACK(onOpen), d);
    toolButton(window, bar, GTK_STOCK_SAVE, N_("Save"), N_("_Save"), "btnSave", G_CALLBACK(onSave), d);
    GtkToolItem *space = gtk_separator_tool_item_new();
    gtk_toolbar_insert(GTK_TOOLBAR(bar), space, -1);
    GtkWidget *img = runPicture(0);
    GtkToolItem *run = gtk_tool_button_new(img, MSGtr("_Run"));
    gtk_tool_button_set_use_underline(GTK_TOOL_BUTTON(run), TRUE);
    gtk_tool_item_set_tooltip_text(run, MSGtr("Run"));
    gtk_toolbar_insert(GTK_TOOLBAR(bar), run, -1);
    GTKhookupObject(window, GTK_WIDGET(run), "btnRun");
    GTKhookupObject(window, img, "imgRun");
    g_signal_connect(run, "clicked", G_CALLBACK(onRun), d);
    return bar;
}

static GtkWidget *frameTable(GtkWidget *window, GtkWidget *vbox, const char *frameName, const char *labelName,
                             const char *text, const char *tableName, int rows, int cols)
{
    GtkWidget *frame = gtk_frame_new(NULL);
    gtk_container_set_border_width(GTK_CONTAINER(frame), 7);
    GtkWidget *label = gtk_label_new(MSGtr(text));
    gtk_frame_set_label_widget(GTK_FRAME(frame), label);
    GtkWidget *table = gtk_table_new(rows, cols, FALSE);
    gtk_container_set_border_width(GTK_CONTAINER(table), 9);
    gtk_table_set_row_spacings(GTK_TABLE(table), 15);
    gtk_table_set_col_spacings(GTK_TABLE(table), 9);
    gtk_container_add(GTK_CONTAINER(frame), table);
    gtk_box_pack_start(GTK_BOX(vbox), frame, FALSE, FALSE, 0);
    GTKhookupObject(window, frame, frameName);
    GTKhookupObject(window, label, labelName);
    GTKhookupObject(window, table, tableName);
    return table;
}

// Places a label in column 0 and ties its mnemonic to the field, so Alt and the letter move the
// focus there. The size group gives the labels of both frames one width, which lines up the fields
// of two separate tables.
static GtkWidget *rowLabel(GtkWidget *window, GtkWidget *table, GtkSizeGroup *group, int row, const char *text,
                           const char *name, GtkWidget *field)
{
    GtkWidget *l = gtk_label_new_with_mnemonic(MSGtr(text));
    gtk_misc_set_alignment(GTK_MISC(l), 0.0, 0.5);
    gtk_label_set_mnemonic_widget(GTK_LABEL(l), field);
    gtk_size_group_add_widget(group, l);
    gtk_table_attach(GTK_TABLE(table), l, 0, 1, row, row + 1, GTK_FILL, (GtkAttachOptions)0, 0, 0);
    GTKhookupObject(window, l, name);
    return l;
}

static GtkWidget *buildWindow(ConnectionDlgData *d)
{
    GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GTKhookupObject(w, w, "ConnectionDlg");
    gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
    gtk_window_set_icon(GTK_WINDOW(w), GTKprogramIcon());
    GtkAccelGroup *accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(w), accel);
    GtkWidget *vbx = gtk_vbox_new(FALSE, 0);
    gtk_container_add(GTK_CONTAINER(w), vbx);
    GTKhookupObject(w, vbx, "vbxDialog");
    gtk_box_pack_start(GTK_BOX(vbx), buildMenuBar(w, accel, d), FALSE, FALSE, 0);
    // The window holds its own reference to the accelerator group, so the creator's is dropped
    // once the menu has used it.
    g_object_unref(accel);
    gtk_box_pack_start(GTK_BOX(vbx), buildToolbar(w, d), FALSE, FALSE, 0);
    GtkSizeGroup *group = gtk_size_group_new(GTK_SIZE_GROUP_HORIZONTAL);

    GtkWidget *login = frameTable(w, vbx, "frmLogin", "lblLogin", N_("Tolvar Vimora Server Login"), "tblLogin", 3, 2);
    GtkWidget *combo = gtk_combo_new();
    gtk_combo_set_use_arrows(GTK_COMBO(combo), TRUE);
    // The host may be a text that is not in the list.
    gtk_combo_set_value_in_list(GTK_COMBO(combo), FALSE, TRUE);
    // Stops Enter in the host entry from opening the drop-down; with activates_default below it
    // presses the window's default button, Run, instead.
    gtk_combo_disable_activate(GTK_COMBO(combo));
    GtkWidget *host = GTK_COMBO(combo)->entry;
    gtk_entry_set_activates_default(GTK_ENTRY(host), TRUE);
    GtkWidget *user = gtk_entry_new();
    GtkWidget *password = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
    gtk_table_attach(GTK_TABLE(login), combo, 1, 2, 0, 1, (GtkAttachOptions)(GTK_EXPAND | GTK_FILL),
                     (GtkAttachOptions)0, 0, 0);
    gtk_table_attach(GTK_TABLE(login), user, 1, 2, 1, 2, (GtkAttachOptions)(GTK_EXPAND | GTK_FILL),
                     (GtkAttachOptions)0, 0, 0);
    gtk_table_attach(GTK_TABLE(login), password, 1, 2, 2, 3, (GtkAttachOptions)(GTK_EXPAND | GTK_FILL),
                     (GtkAttachOptions)0, 0, 0);
    rowLabel(w, login, group, 0, N_("_Host:"), "lblHost", host);
    rowLabel(w, login, group, 1, N_("_User ID:"), "lblUser", user);
    rowLabel(w, login, group, 2, N_("_Password:"), "lblPassword", password);
    GTKhookupObject(w, combo, "cmbHost");
    GTKhookupObject(w, host, "edtHost");
    GTKhookupObject(w, user, "edtUser");
    GTKhookupObject(w, password, "edtPassword");

    GtkWidget *config = frameTable(w, vbx, "frmConfig", "lblConfig", N_("Configuration"), "tblConfig", 2, 3);
    static const struct {
        const char *label, *lname, *cname, *bname;
    } kRows[] = {
        {N_("Xrunspe_c:"), "lblXrunspec", "cmbXrunspec", "btnXrunspec"},
        {N_("_Xdeskset:"), "lblXdeskset", "cmbXdeskset", "btnXdeskset"},
    };
    for (int i = 0; i < 2; i++) {
        GtkWidget *opt = gtk_option_menu_new();
        // An empty menu is set at once so that later code finds one; the placeholder comes with
        // resetFileMenu in initConnectionDlg.
        gtk_option_menu_set_menu(GTK_OPTION_MENU(opt), gtk_menu_new());
        GtkWidget *btn = gtk_button_new_with_label("...");
        gtk_widget_set_size_request(btn, 32, -1);
        gtk_table_attach(GTK_TABLE(config), opt, 1, 2, i, i + 1, (GtkAttachOptions)(GTK_EXPAND | GTK_FILL),
                         (GtkAttachOptions)0, 0, 0);
        gtk_table_attach(GTK_TABLE(config), btn, 2, 3, i, i + 1, GTK_FILL, (GtkAttachOptions)0, 0, 0);
        rowLabel(w, config, group, i, kRows[i].label, kRows[i].lname, opt);
        GTKhookupObject(w, opt, kRows[i].cname);
        GTKhookupObject(w, btn, kRows[i].bname);
    }
    g_object_unref(group);
    // Shows the content but not the window, which RunConnectionDlg shows after the fields are
    // filled and the size is set.
    gtk_widget_show_all(vbx);
    return w;
}

// From here on W and dataOf give NULL, which is how pending callbacks and handlers returning from
// nested windows learn that the dialog is gone.
static void onDestroy(GtkWidget *w, gpointer)
{
    if (s_dlg == w)
        s_dlg = NULL;
}

// Keeps the current size in the settings as the user resizes; the next dialog starts from it.
// FALSE lets GTK handle the event too.
static gboolean onConfigure(GtkWidget *w, GdkEventConfigure *, gpointer)
{
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w), &width, &height);
    ClientSettings *s = SETTINGSgetSettings();
    s->Width = width;
    s->Height = height;
    return FALSE;
}

// Connects the handlers and then fills the window. s_dlg and the attached data come first, because
// W and everything built on it depend on them.
static void initConnectionDlg(GtkWidget *w, ConnectionDlgData *d)
{
    s_dlg = w;
    g_object_set_data(G_OBJECT(w), "tvmxc-conndlg", d);
    g_signal_connect(w, "destroy", G_CALLBACK(onDestroy), NULL);
    g_signal_connect(w, "configure_event", G_CALLBACK(onConfigure), d);
    g_signal_connect(w, "notify_dlg_destroyed", G_CALLBACK(onManagerClosed), d);
    g_signal_connect(W("edtHost"), "key-release-event", G_CALLBACK(onHostKey), d);
    g_signal_connect(W("edtHost"), "insert-text", G_CALLBACK(onHostInsert), d);
    g_signal_connect(W("edtHost"), "delete-text", G_CALLBACK(onHostDelete), d);
    // The combo connected its own handler when it was created, so this later one runs after it and
    // clears the flag only when the selection has been made.
    g_signal_connect(W("edtHost"), "changed", G_CALLBACK(onHostChanged), d);
    g_signal_connect(GTK_COMBO(W("cmbHost"))->list, "selection-changed", G_CALLBACK(onHostChosen), d);
    g_signal_connect(W("edtUser"), "activate", G_CALLBACK(onRun), d);
    g_signal_connect(W("edtPassword"), "activate", G_CALLBACK(onRun), d);
    g_signal_connect(W("btnXrunspec"), "clicked", G_CALLBACK(openManager), d);
    g_signal_connect(W("btnXdeskset"), "clicked", G_CALLBACK(openManager), d);
    static const char *const kMenus[] = {"cmbXrunspec", "cmbXdeskset"};
    for (const char *m : kMenus) {
        g_signal_connect(W(m), "button-press-event", G_CALLBACK(onMenuPress), d);
        g_signal_connect(W(m), "key-press-event", G_CALLBACK(onMenuPress), d);
        g_signal_connect(W(m), "size-request", G_CALLBACK(on_width_request), GINT_TO_POINTER(MENU_WIDTH_MAX));
    }
    // The Run tool button's own button is the window's default.
    GtkWidget *runButton = gtk_bin_get_child(GTK_BIN(W("btnRun")));
    if (runButton && GTK_IS_BUTTON(runButton)) {
        GTK_WIDGET_SET_FLAGS(runButton, GTK_CAN_DEFAULT);
        gtk_window_set_default(GTK_WINDOW(w), runButton);
    }
    setDlgTitle(d);
    const ClientSettings *s = SETTINGSgetSettings();
    // The values are copied before the items are set, because changing a check item activates it
    // and runs its handler, which writes to these same settings or starts the log.
    int small = s->SmallIcons, logging = s->Logging, monitor = s->StartupMonitor, language = s->Language;
    setRunPicture(!small);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(W("mnuLargeIcons")), !small);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(W("mnuEnableLogging")), logging);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(W("mnuShowStartupMonitor")), monitor);
    GUImenuSetLanguage(w, language);
    // The limits are set before the fields are filled, since setEntry reads back what the entry
    // kept after cutting.
    gtk_entry_set_max_length(GTK_ENTRY(W("edtHost")), HOST_MAX);
    gtk_entry_set_max_length(GTK_ENTRY(W("edtUser")), USER_MAX);
    gtk_entry_set_max_length(GTK_ENTRY(W("edtPassword")), PASSWORD_MAX);
    resetFileMenu(W("cmbXrunspec"));
    resetFileMenu(W("cmbXdeskset"));
    // First the front of the host list fills the window, then the record's own values are laid
    // over it without clearing, so what the caller passed wins where it is present.
    fillHostCombo(d->pConnection);
    fillFromConnection(d->pConnection, 0);
    const char *host = entryText("edtHost");
    if (!host || !*host) {
        gtk_widget_grab_focus(W("edtHost"));
    } else {
        gtk_widget_grab_focus(W("edtPassword"));
        // The initial host counts as handled, so selecting it again does not reload its cached
        // record.
        replaceText(&d->szLastHost, host);
    }
}

// Connected after onDestroy, so s_dlg is already NULL when the loop stops and a restarted dialog
// passes the check in RunConnectionDlg.
static gboolean endLoop(GtkWidget *, gpointer loop)
{
    g_main_loop_quit((GMainLoop *)loop);
    return FALSE;
}

// Runs the dialog on the caller's record and returns 1 when a session was launched, otherwise 0. A
// second call while the window is open, or a NULL record, gives 0 at once. It returns only after
// the window is destroyed, which is what lets the handlers use the state on its stack.
int RunConnectionDlg(TvmConnection *record, int)
{
    if (s_dlg || !record)
        return 0;
    ConnectionDlgData d;
    memset(&d, 0, sizeof d);
    d.pConnection = record;
    if (!record->documentPath ||
        !GuiValidFilename(NULL, record->documentPath, 1, kDocExt, &d.szDocDir, &d.szDocPath, &d.szDocName)) {
        // Without a usable document the path and name are emptied, whatever the check stored in
        // them, and file dialogs start in the user's document directory.
        replaceText(&d.szDocPath, NULL);
        replaceText(&d.szDocName, NULL);
        replaceText(&d.szDocDir, CONFIGgetUserDocsDir());
    }
    const ClientSettings *s = SETTINGSgetSettings();
    CONFIGsetLogging(s->Logging);
    // Comes before initConnectionDlg, which connects to "notify_dlg_destroyed": GObject accepts a
    // handler only for a signal that already exists.
    GUIregisterNotifySignal();
    ConnectionDlgData *dp = &d;
    GtkWidget *w = buildWindow(dp);
    attachIcons(w);
    initConnectionDlg(w, dp);
    GdkGeometry hints;
    memset(&hints, 0, sizeof hints);
    hints.max_width = WIN_MAX_W;
    hints.max_height = WIN_MAX_H;
    gtk_window_set_geometry_hints(GTK_WINDOW(w), NULL, &hints, GDK_HINT_MAX_SIZE);
    // A stored 900 by 0 becomes 700 by 300: the zero takes the default and the width is cut to its
    // limit. The sizes are read before the window is shown, since onConfigure then starts to
    // overwrite them.
    int width = s->Width > 0 ? s->Width : WIN_DEFAULT, height = s->Height > 0 ? s->Height : WIN_DEFAULT;
    gtk_window_set_default_size(GTK_WINDOW(w), MIN(width, WIN_MAX_W), MIN(height, WIN_MAX_H));
    gtk_widget_show(w);
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    g_signal_connect(w, "destroy", G_CALLBACK(endLoop), loop);
    if (CONFIGisLoggingEnabled())
        LOGstartLog();
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    int result = d.bLaunched;
    // The language change ended this window, so the result comes from a fresh run on the same
    // record, which has its own state; this one's texts are freed afterwards.
    if (d.bRestart)
        result = RunConnectionDlg(record, 0);
    g_free(d.szDocPath);
    g_free(d.szDocName);
    g_free(d.szDocDir);
    g_free(d.szSession);
    g_free(d.szLastHost);
    free(d.szMgrFile);
    free(d.szMgrGroup);
    return result;
}
