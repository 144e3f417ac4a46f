/*
 * Gives the GTK 2 interface its shared helpers, from named widgets and input checks to file
 * choosers, the browser and nested loops. Widgets are kept by name as object data of their window,
 * and lookup_widget climbs to the topmost widget to find them again. File names pass through
 * checkedPath, which shows the refusal itself and hands out new texts. Window geometry, host lists
 * and the print command are written to the settings file under the user-file lock, and
 * flushSettings writes them out and releases the lock before it shows a warning. Helpers that run
 * a loop or a message box let other callbacks run before they return.
 */
#include "utils/gtkutils.h"

#include "dix/enginemsg.h"
#include "dix/leanx/session.h"
#include "dix/sessionconfig.h"
#include "engine/engine_queue.h"
#include "foundation/files.h"
#include "foundation/profile.h"
#include "foundation/strutil.h"
#include "session/config.h"
#include "session/messages.h"
#include "session/program.h"
#include "session/settings.h"
#include "session/connmgr.h"
#include "session/utils.h"
#include "utils/msgbox.h"

#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// ---- widgets and pictures ----

static const char kNames[] = "tvmxc-widget-names";

static void freeNames(gpointer list)
{
    g_slist_free_full((GSList *)list, g_free);
}

// Stores widget under name in the window's object data and holds a reference to it until the name
// is set again or the window is freed. Registering a name again replaces the widget but adds no
// second entry to the list that GTKregisteredNames returns.
void GTKhookupObject(GtkWidget *window, GtkWidget *widget, const char *name)
{
    if (!window || !widget || !name)
        return;
    GObject *w = G_OBJECT(window);
    // Has to be read before the widget is stored; afterwards each name would look known and the
    // list of names would stay empty.
    int known = g_object_get_data(w, name) != NULL;
    // The window's own name holds no reference: one would keep it from ever being freed.
    if (widget == window)
        g_object_set_data(w, name, widget);
    else
        g_object_set_data_full(w, name, g_object_ref(widget), g_object_unref);
    if (known)
        return;
    // Stealing takes the list out without running freeNames. Setting the longer list over the old
    // entry would free the very nodes it is made of.
    GSList *names = (GSList *)g_object_steal_data(w, kNames);
    names = g_slist_append(names, g_strdup(name));
    g_object_set_data_full(w, kNames, names, freeNames);
}

// The colour is 0xRRGGBBAA. The caller owns the returned picture, which is null when memory runs
// out.
GdkPixbuf *GTKsquareIcon(int size, guint32 rgba)
{
    GdkPixbuf *pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    if (pb)
        gdk_pixbuf_fill(pb, rgba);
    return pb;
}

// The inner picture shares its pixels with pb, so filling it paints pb and leaves a dark border 2
// pixels wide: for size 16 the coloured part is 12 by 12. The size must be above 4.
GdkPixbuf *GTKborderedSquareIcon(int size, guint32 rgb)
{
    GdkPixbuf *pb = GTKsquareIcon(size, 0x303030ff);
    if (!pb)
        return NULL;
    GdkPixbuf *inner = gdk_pixbuf_new_subpixbuf(pb, 2, 2, size - 4, size - 4);
    // The colour comes as 0xRRGGBB; the shift makes room for a full alpha, so 0x1f4e9c becomes
    // 0x1f4e9cff.
    gdk_pixbuf_fill(inner, (rgb << 8) | 0xff);
    g_object_unref(inner);
    return pb;
}

// With a top window the five parts are registered there as kind plus suffix: suffix "3" gives
// btn3, aln3, hbx3, img3 and lbl3. A given name or imageName replaces the made one for the button
// or the image. Without top nothing is registered. The parts are not shown here.
GtkWidget *GTKimageButton(GtkWidget *top, const char *label, const char *stock, const char *suffix,
                          const char *name, const char *imageName)
{
    GtkWidget *b = gtk_button_new();
    GtkWidget *aln = gtk_alignment_new(0.5, 0.5, 0, 0);
    GtkWidget *hbx = gtk_hbox_new(FALSE, 2);
    GtkWidget *img = gtk_image_new_from_stock(stock, GTK_ICON_SIZE_BUTTON);
    GtkWidget *lbl = gtk_label_new_with_mnemonic(MSGtr(label));
    gtk_label_set_mnemonic_widget(GTK_LABEL(lbl), b);
    gtk_container_add(GTK_CONTAINER(b), aln);
    gtk_container_add(GTK_CONTAINER(aln), hbx);
    gtk_box_pack_start(GTK_BOX(hbx), img, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(hbx), lbl, FALSE, FALSE, 0);
    if (!top)
        return b;
    const char *kinds[] = {"btn", "aln", "hbx", "img", "lbl"};
    GtkWidget *parts[] = {b, aln, hbx, img, lbl};
    for (int k = 0; k < 5; k++) {
        gchar *n = g_strconcat(kinds[k], suffix ? suffix : "", NULL);
        const char *given = k == 0 ? name : k == 3 ? imageName : NULL;
        GTKhookupObject(top, parts[k], given ? given : n);
        g_free(n);
    }
    return b;
}

// The list belongs to the window: callers may neither change nor free it, and the next
// GTKhookupObject on that window can alter it.
const GSList *GTKregisteredNames(GtkWidget *window)
{
    return window ? (const GSList *)g_object_get_data(G_OBJECT(window), kNames) : NULL;
}

// Climbs from widget to the topmost one and looks the name up only there. A menu leads on to the
// widget it is attached to, and a widget without a parent to the one stored as "GladeParentKey". A
// name registered on a widget further down is therefore not found, which gives a warning and null.
GtkWidget *lookup_widget(GtkWidget *widget, const char *name)
{
    GtkWidget *found = NULL;
    for (GtkWidget *w = widget; w;) {
        GtkWidget *up = GTK_IS_MENU(w) ? gtk_menu_get_attach_widget(GTK_MENU(w)) : w->parent;
        if (!up)
            up = (GtkWidget *)g_object_get_data(G_OBJECT(w), "GladeParentKey");
        if (!up) {
            found = (GtkWidget *)g_object_get_data(G_OBJECT(w), name);
            break;
        }
        w = up;
    }
    if (!found)
        g_warning("Widget not found: %s", name ? name : "");
    return found;
}

// Owns copies of the directory names, the newest first, so a directory added later is searched
// before the earlier ones.
static GList *pixmapDirs;

void add_pixmap_directory(const char *directory)
{
    if (directory)
        pixmapDirs = g_list_prepend(pixmapDirs, g_strdup(directory));
}

// Returns the first existing match as a new text for the caller to free with g_free, or null.
gchar *find_pixmap_file(const char *filename)
{
    if (!filename || !*filename)
        return NULL;
    for (GList *d = pixmapDirs; d; d = d->next) {
        gchar *path = g_strdup_printf("%s/%s", (const char *)d->data, filename);
        if (g_file_test(path, G_FILE_TEST_EXISTS))
            return path;
        g_free(path);
    }
    return NULL;
}

// Returns an image widget in each case, an empty one when the file is not found, so that callers
// can pack it unchecked; create_pixbuf returns null instead.
GtkWidget *create_pixmap(const char *filename)
{
    if (!filename || !*filename)
        return gtk_image_new();
    gchar *path = find_pixmap_file(filename);
    if (!path) {
        g_warning("Couldn't find pixmap file: %s", filename);
        return gtk_image_new();
    }
    GtkWidget *img = gtk_image_new_from_file(path);
    g_free(path);
    return img;
}

GdkPixbuf *create_pixbuf(const char *filename)
{
    if (!filename || !*filename)
        return NULL;
    gchar *path = find_pixmap_file(filename);
    if (!path) {
        g_warning("Couldn't find pixmap file: %s", filename);
        return NULL;
    }
    GError *error = NULL;
    GdkPixbuf *pb = gdk_pixbuf_new_from_file(path, &error);
    if (!pb) {
        fprintf(stderr, "Failed to load pixbuf file: %s: %s\n", path, error ? error->message : "");
        g_clear_error(&error);
    }
    g_free(path);
    return pb;
}

// The table ends at the first entry without pixdata. The pixels are not asked to be copied, so the
// table must live as long as the icons. The widget owns each picture under the entry's name and
// drops it when the name is set again.
void GTKinitIcons(GtkWidget *widget, const GtkIconEntry *table)
{
    if (!widget || !table)
        return;
    for (const GtkIconEntry *e = table; e->pixdata; e++) {
        // The tables are inline pixdata, which only this (deprecated) call reads.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GdkPixbuf *pb = gdk_pixbuf_new_from_inline(-1, e->pixdata, FALSE, NULL);
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (pb)
            g_object_set_data_full(G_OBJECT(widget), e->name, pb, g_object_unref);
    }
}

// A small mark in the product's colours: a blue square with a white bar.
GdkPixbuf *GTKprogramIcon(void)
{
    // Made once and kept; the pointer holds the only reference of its own, so a caller that wants
    // to keep the icon takes another and does not drop this one.
    static GdkPixbuf *icon;
    if (!icon) {
        icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
        if (!icon)
            return NULL;
        gdk_pixbuf_fill(icon, 0x1f4e9cff);
        GdkPixbuf *bar = gdk_pixbuf_new_subpixbuf(icon, 6, 13, 20, 6);
        gdk_pixbuf_fill(bar, 0xffffffff);
        g_object_unref(bar);
    }
    return icon;
}

// Takes the label as it stands, where GTKimageButton translates its own. The image may be null;
// otherwise it is packed into the new button, so it must not have a parent yet.
GtkWidget *GTKcreateButtonWithIcon(const char *label, GtkWidget *image, int centred)
{
    GtkWidget *button = gtk_button_new();
    GtkWidget *align = gtk_alignment_new(centred ? 0.5 : 0, 0.5, 0, 0);
    GtkWidget *row = gtk_hbox_new(FALSE, 3);
    gtk_container_add(GTK_CONTAINER(button), align);
    gtk_container_add(GTK_CONTAINER(align), row);
    if (image)
        gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    GtkWidget *l = gtk_label_new_with_mnemonic(label ? label : "");
    gtk_label_set_mnemonic_widget(GTK_LABEL(l), button);
    gtk_box_pack_start(GTK_BOX(row), l, FALSE, FALSE, 0);
    gtk_widget_set_size_request(button, 90, 32);
    return button;
}

// Adds an empty widget with a fixed size in one direction; -1 leaves the other direction to the
// widget itself. Without a box the caller has to pack the result.
GtkWidget *GTKboxAddSpacing(GtkWidget *box, int vertical, int size)
{
    GtkWidget *a = gtk_alignment_new(0, 0, 0, 0);
    gtk_widget_set_size_request(a, vertical ? -1 : size, vertical ? size : -1);
    gtk_widget_show(a);
    if (box)
        gtk_box_pack_start(GTK_BOX(box), a, FALSE, FALSE, 0);
    return a;
}

void glade_set_atk_action_description(AtkAction *action, const char *action_name, const char *description)
{
    if (!action || !action_name)
        return;
    int n = atk_action_get_n_actions(action);
    for (int i = 0; i < n; i++)
        if (!strcmp(atk_action_get_name(action, i), action_name))
            atk_action_set_description(action, i, description);
}

// Returns a new, valid UTF-8 text of at most maxBytes bytes; 0 means no limit. The cut falls
// between characters: in a text of "a" and a two-byte character, a limit of 2 points at the second
// byte of that character, steps back to its first and leaves "a".
gchar *GTKsafeText(const char *text, size_t maxBytes)
{
    gchar *valid = g_utf8_make_valid(text ? text : "", -1);
    if (maxBytes && strlen(valid) > maxBytes) {
        const gchar *end = valid + maxBytes;
        // Step back to the start of the character that would be split.
        while (end > valid && ((unsigned char)*end & 0xC0) == 0x80)
            end--;
        valid[end - valid] = 0;
    }
    return valid;
}

// Valid UTF-8 is taken as it is. Other bytes are read in the locale's character set, but only if
// that is not UTF-8, which has just been ruled out. ISO-8859-1 comes next because it gives a
// character to each byte: 0xE9 becomes an e with an acute accent.
gchar *GTKbytesAsText(const char *bytes)
{
    const char *b = bytes ? bytes : "";
    if (g_utf8_validate(b, -1, NULL))
        return g_strdup(b);
    gchar *text = NULL;
    if (!g_get_charset(NULL))
        text = g_locale_to_utf8(b, -1, NULL, NULL, NULL);
    if (!text)
        text = g_convert(b, -1, "UTF-8", "ISO-8859-1", NULL, NULL, NULL);
    return text ? text : g_utf8_make_valid(b, -1);
}

// Cuts at maxChars characters or at the line end that closes line maxLines, whichever comes first,
// and adds an ellipsis beyond that count. "abcdef" with 5 gives "abcde" and the ellipsis;
// "a\nb\nc" with 2 lines is cut at the second line end.
gchar *GTKshortText(const char *text, glong maxChars, int maxLines)
{
    gchar *valid = GTKsafeText(text, 0);
    gchar *p = valid;
    for (glong chars = 0; *p; p = g_utf8_next_char(p), chars++)
        if (chars == maxChars || (*p == '\n' && --maxLines <= 0))
            break;
    // The text ended before a limit was hit; one of exactly maxChars characters also lands here
    // and stays whole.
    if (!*p)
        return valid;
    *p = 0;
    gchar *cut = g_strconcat(valid, "\xe2\x80\xa6", NULL);
    g_free(valid);
    return cut;
}

// ---- entries, lists and text ----

const char *GTKgetEditBoxText(GtkWidget *entry)
{
    // The text belongs to the entry and holds only until the entry changes, so callers copy what
    // they keep and free nothing.
    return entry && GTK_IS_ENTRY(entry) ? gtk_entry_get_text(GTK_ENTRY(entry)) : NULL;
}

// Blanks alone count as empty. They are stripped from a copy, as the entry owns its text. An empty
// entry gets the message first and then the focus, so that the user can type at once.
int GTKisEntryEmpty(GtkWidget *parent, GtkWidget *entry)
{
    const char *t = GTKgetEditBoxText(entry);
    gchar *copy = g_strstrip(g_strdup(t ? t : ""));
    int empty = !*copy;
    g_free(copy);
    if (!empty)
        return 0;
    ShowMessage(parent, 0, 0, MSGErrEmptyParam);
    if (entry)
        gtk_widget_grab_focus(entry);
    return 1;
}

void GTKsetEditBoxSetSelection(GtkEditable *editable, int start, int end)
{
    if (!editable)
        return;
    if (start < 0)
        start = 0;
    // GTK takes -1 as the end of the text, so start 0 with end -1 selects everything.
    gtk_editable_select_region(editable, start, end < start ? -1 : end);
}

// Accepts leading blanks, one sign and then digits up to the end: " -12" passes, while "+", "" and
// "12 " do not. The size is not looked at here; entryNumber does that.
int IsStringANumber(const char *text)
{
    if (!text)
        return 0;
    while (*text == ' ')
        text++;
    if (*text == '-' || *text == '+')
        text++;
    if (!asciiIsDigit((unsigned char)*text))
        return 0;
    while (asciiIsDigit((unsigned char)*text))
        text++;
    return *text == 0;
}

// Sets value only for a text that is a number, so callers must test the result first, as the && in
// both checks does.
static int entryNumber(GtkWidget *entry, long *value)
{
    const char *t = GTKgetEditBoxText(entry);
    if (!IsStringANumber(t))
        return 0;
    // strtol reports a number too big for long through errno alone and leaves it untouched on
    // success, so an old error has to be cleared first.
    errno = 0;
    *value = strtol(t, NULL, 10);
    return errno == 0;
}

int GTKentryVerifyNumberAtLeast(GtkWidget *parent, int depth, GtkWidget *entry, int minimum)
{
    long v;
    if (entryNumber(entry, &v) && v >= minimum)
        return 1;
    // The message names the largest number that is refused: for a minimum of 1 it shows 0.
    ShowMessagef(parent, 0, depth, MSGtrf(MESGWarnNumTooSmall), minimum - 1);
    return 0;
}

// Both bounds are allowed values. A text that is no number gets the same message as one out of
// range.
int GTKentryVerifyNumberRange(GtkWidget *parent, int depth, GtkWidget *entry, int low, int high)
{
    long v;
    if (entryNumber(entry, &v) && v >= low && v <= high)
        return 1;
    ShowMessagef(parent, 0, depth, MSGtrf(MESGWarnNumOutOfRange), low, high);
    return 0;
}

// Removes all copies of one character, the first of characters that occurs in the text, and
// returns it, or 0. For "a;b;c" and ",;" the text becomes "abc", the cursor goes to offset 1 and
// ';' is returned. The comparison goes byte by byte, so characters must be ASCII.
char GtkTextBufferRemoveToken(GtkTextBuffer *buffer, const char *characters)
{
    if (!buffer || !characters)
        return 0;
    GtkTextIter a, b;
    gtk_text_buffer_get_bounds(buffer, &a, &b);
    gchar *text = gtk_text_buffer_get_text(buffer, &a, &b, TRUE);
    char found = 0;
    for (const char *c = characters; *c && !found; c++)
        if (strchr(text, *c))
            found = *c;
    if (found) {
        const char *first = strchr(text, found);
        // Counted in characters, as text iterators want it, and before the loop below moves the
        // bytes.
        glong at = g_utf8_pointer_to_offset(text, first);
        char *w = text;
        for (const char *r = text; *r; r++)
            if (*r != found)
                *w++ = *r;
        *w = 0;
        gtk_text_buffer_set_text(buffer, text, -1);
        GtkTextIter cursor;
        gtk_text_buffer_get_iter_at_offset(buffer, &cursor, (gint)at);
        gtk_text_buffer_place_cursor(buffer, &cursor);
    }
    g_free(text);
    return found;
}

// A missing view or a view without a model counts as empty too.
int GTKisListEmpty(GtkTreeView *view)
{
    GtkTreeModel *m = view ? gtk_tree_view_get_model(view) : NULL;
    GtkTreeIter it;
    return !m || !gtk_tree_model_get_iter_first(m, &it);
}

void GtkTreePathFree(GtkTreePath *path)
{
    if (path)
        gtk_tree_path_free(path);
}

void GTKfreeListElem(gpointer element, gpointer)
{
    g_free(element);
}

// Places the menu at a fixed 17 pixels from the view's left edge and two row heights below the top
// of the cursor's row. With the parent's window at 100, the view at 10 in it and a row 20 high at
// 40, y becomes 100 + 10 + 40 + 40 = 190. Without a cursor row the cell stays zero and the menu
// opens at the view's top.
void GTKpositionMenuTreeView(GtkMenu *, gint *x, gint *y, gboolean *push_in, gpointer data)
{
    GtkWidget *view = GTK_WIDGET(data);
    gint px = 0, py = 0;
    if (view->parent && view->parent->window)
        gdk_window_get_origin(view->parent->window, &px, &py);
    GtkTreePath *path = NULL;
    GdkRectangle cell = {0, 0, 0, 0};
    gtk_tree_view_get_cursor(GTK_TREE_VIEW(view), &path, NULL);
    if (path) {
        gtk_tree_view_get_cell_area(GTK_TREE_VIEW(view), path, NULL, &cell);
        gtk_tree_path_free(path);
    }
    *x = px + view->allocation.x + 17;
    *y = py + view->allocation.y + cell.y + 2 * cell.height;
    if (push_in)
        *push_in = FALSE;
}

int GTKkeyContextMenuTreeView(GtkTreeView *view, GtkMenu *menu, GdkEventKey *event)
{
    if (!view || !menu || !event)
        return 0;
    // Only the modifiers used for shortcuts are kept, so Shift+F10 also works while Caps Lock or
    // Num Lock is on.
    guint mods = event->state & gtk_accelerator_get_default_mod_mask();
    int menuKey = event->keyval == GDK_Menu;
    int shiftF10 = event->keyval == GDK_F10 && mods == GDK_SHIFT_MASK;
    if (!menuKey && !shiftF10)
        return 0;
    GtkTreePath *path = NULL;
    gtk_tree_view_get_cursor(view, &path, NULL);
    // No row has the cursor, so the menu would have nothing to act on; the key is left to other
    // handlers.
    if (!path)
        return 0;
    gtk_tree_view_set_cursor(view, path, NULL, FALSE);
    gtk_tree_path_free(path);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    gtk_menu_popup(menu, NULL, NULL, GTKpositionMenuTreeView, view, 0, gtk_get_current_event_time());
    return 1;
}

// Returning TRUE stops the event before the option menu pops up: for mouse buttons other than the
// first, and for a press or the space key when the menu has no items. A widget that is no option
// menu counts as having none.
gboolean on_option_menu_pressed(GtkWidget *option_menu, GdkEvent *event)
{
    if (!option_menu || !event)
        return FALSE;
    GtkWidget *menu = GTK_IS_OPTION_MENU(option_menu) ? gtk_option_menu_get_menu(GTK_OPTION_MENU(option_menu)) : NULL;
    GList *items = menu ? gtk_container_get_children(GTK_CONTAINER(menu)) : NULL;
    int empty = items == NULL;
    g_list_free(items);
    if (event->type == GDK_BUTTON_PRESS)
        return event->button.button != 1 || empty;
    if (event->type == GDK_KEY_PRESS && event->key.keyval == GDK_space)
        return empty;
    return FALSE;
}

// A "size-request" handler that caps the width; the limit comes inside the pointer, and 0 stands
// for 100 pixels.
void on_width_request(GtkWidget *widget, GtkRequisition *requisition, gpointer limit)
{
    if (!widget || !requisition || !GTK_IS_BIN(widget))
        return;
    int max = GPOINTER_TO_INT(limit);
    if (max == 0)
        max = 100;
    // An option menu's label sits in its item while the pop-up shows: the cap holds then too.
    GtkWidget *child = GTK_BIN(widget)->child;
    if (!child || !GTK_IS_LABEL(child)) {
        requisition->width = MIN(max, requisition->width);
        return;
    }
    GtkRequisition l;
    gtk_widget_size_request(child, &l);
    // Twice the label's height is added to its width before the cap: a label of 60 by 15 asks for
    // 90, one of 80 by 15 would ask for 110 and gets 100 under the default limit.
    int w = l.width + 2 * l.height;
    requisition->width = MIN(max, w);
}

// A bounded label asks for at most half its screen's width, whatever the theme's font.
static void halfScreenAtMost(GtkWidget *widget, GtkRequisition *requisition, gpointer)
{
    int half = gdk_screen_get_width(gtk_widget_get_screen(widget)) / 2;
    if (requisition->width > half)
        requisition->width = half;
}

void GTKlabelAtMostChars(GtkWidget *label, int maxChars)
{
    if (!label || !GTK_IS_LABEL(label))
        return;
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_label_set_max_width_chars(GTK_LABEL(label), maxChars);
    // The handler is connected once however often the limit is changed. It runs after the label's
    // own request, whose width it cuts down.
    if (!g_signal_handler_find(label, G_SIGNAL_MATCH_FUNC, 0, 0, NULL, (gpointer)halfScreenAtMost, NULL))
        g_signal_connect_after(label, "size-request", G_CALLBACK(halfScreenAtMost), NULL);
    // line ends in the text never add lines
    gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
}

// ---- windows ----

// child in a scrolled view (bars only when needed, no frame), the focus moving through it
// scrolling it into view; shown.
GtkWidget *GTKscrolledView(GtkWidget *child)
{
    GtkWidget *scroller = gtk_scrolled_window_new(NULL, NULL);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    GtkAdjustment *h = gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(scroller));
    GtkAdjustment *v = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
    // The shadow is set before the view shows: on a shown view it allocates the child anew.
    GtkWidget *viewport = gtk_viewport_new(h, v);
    gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
    gtk_container_add(GTK_CONTAINER(viewport), child);
    gtk_container_add(GTK_CONTAINER(scroller), viewport);
    if (GTK_IS_CONTAINER(child)) {
        gtk_container_set_focus_hadjustment(GTK_CONTAINER(child), h);
        gtk_container_set_focus_vadjustment(GTK_CONTAINER(child), v);
    }
    gtk_widget_show(viewport);
    gtk_widget_show(scroller);
    return scroller;
}

// The largest size the window may take on its monitor: within the given bounds and the
// screen, leaving room for the window manager's frame.
void GTKwindowBounds(GtkWidget *window, int *width, int *height)
{
    GdkScreen *screen = gtk_widget_get_screen(window);
    GdkRectangle area = {0, 0, gdk_screen_get_width(screen), gdk_screen_get_height(screen)};
    GtkWidget *parent = GTK_WINDOW(window)->transient_parent ? GTK_WIDGET(GTK_WINDOW(window)->transient_parent) : NULL;
    // The monitor under the parent counts, as the new window has no place yet; without a parent
    // that has a window it is monitor 0.
    int monitor = parent && parent->window ? gdk_screen_get_monitor_at_window(screen, parent->window) : 0;
    gdk_screen_get_monitor_geometry(screen, monitor, &area);
    // On a monitor of 1920 by 1080 the window may take at most 1904 by 1016, or less if the
    // caller's bounds are smaller.
    enum { kFrameWidth = 16, kFrameHeight = 64 };  // borders and a title bar, centred on the window
    *width = MIN(*width, area.width - kFrameWidth);
    *height = MIN(*height, area.height - kFrameHeight);
}

// Sizes a window whose scrolled views were put in, before it is shown: its natural size
// (what it asks with the views showing all; a height given instead), within the bounds and
// the screen. The window's own smallest size is what it asks with the views scrolling.
void GTKfitWindow(GtkWidget *window, GList *scrollers, int maxWidth, int maxHeight, int height0)
{
    for (GList *l = scrollers; l; l = l->next)
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(l->data), GTK_POLICY_NEVER, GTK_POLICY_NEVER);
    GtkRequisition natural;
    gtk_widget_size_request(window, &natural);
    for (GList *l = scrollers; l; l = l->next)
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(l->data), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    int width = maxWidth, height = maxHeight;
    GTKwindowBounds(window, &width, &height);
    enum { kBar = 20 };  // a scroll bar the other direction needs once one is cut
    int w = natural.width, h = height0 > 0 ? height0 : natural.height;
    // A window cut in one direction gets a scroll bar that takes room in the other. With bounds of
    // 800 by 600, a natural 500 by 900 becomes 520 by 600, and 1000 by 300 becomes 800 by 320. The
    // width is tested after the first bar is added, since that bar alone can push it over.
    if (natural.height > height)
        w += kBar;
    if (w > width)
        h += kBar;
    GdkGeometry g;
    memset(&g, 0, sizeof g);
    g.max_width = width;
    g.max_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), NULL, &g, GDK_HINT_MAX_SIZE);
    gtk_window_set_default_size(GTK_WINDOW(window), MIN(w, width), MIN(h, height));
}


// Marks a window that was asked to the front and has not had the focus since.
static const char kPresentAsked[] = "tvmxc-present-asked";

static gboolean onPresentAnswered(GtkWidget *w, GdkEventFocus *, gpointer)
{
    g_object_set_data(G_OBJECT(w), kPresentAsked, NULL);
    return FALSE;
}

// Asks for the window at most once until it gets the focus: onPresentAnswered then clears the mark
// and a later call may ask again. Repeated calls for an inactive window therefore do not flood the
// window manager.
void GTKpresentAgain(GtkWidget *window)
{
    if (!window || !GTK_IS_WINDOW(window) || gtk_window_is_active(GTK_WINDOW(window)))
        return;
    if (g_object_get_data(G_OBJECT(window), kPresentAsked))
        return;
    // A mark of its own, never cleared, keeps the focus handler from being connected again at each
    // request.
    if (!g_object_get_data(G_OBJECT(window), "tvmxc-present-watched")) {
        g_object_set_data(G_OBJECT(window), "tvmxc-present-watched", GINT_TO_POINTER(1));
        g_signal_connect(window, "focus-in-event", G_CALLBACK(onPresentAnswered), NULL);
    }
    g_object_set_data(G_OBJECT(window), kPresentAsked, GINT_TO_POINTER(1));
    gtk_window_present(GTK_WINDOW(window));
}

// Returns 1 once the move is asked for. A window of 400 by 300 on a screen of 1920 by 1080 goes to
// 760, 390; the whole screen counts, not a single monitor.
int GTKwindowMoveToCenter(GtkWidget *window)
{
    if (!window || !GTK_IS_WINDOW(window))
        return 0;
    GdkScreen *s = gdk_screen_get_default();
    int sw = s ? gdk_screen_get_width(s) : 0, sh = s ? gdk_screen_get_height(s) : 0;
    if (sw <= 0 || sh <= 0)
        return 0;
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    // With static gravity the position means the window's contents without the frame, which is
    // also what the size above measures.
    gtk_window_set_gravity(GTK_WINDOW(window), GDK_GRAVITY_STATIC);
    gtk_window_move(GTK_WINDOW(window), (sw - w) / 2, (sh - h) / 2);
    return 1;
}

// Wraps the label and, if it is still higher than half the screen, puts it into a scrolled view at
// the same place in its box. The label has to be packed already, for otherwise only the wrapping
// is set.
void GTKfitLabel(GtkWidget *label)
{
    if (!label || !GTK_IS_LABEL(label))
        return;
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    // Unbroken, such a word asks for a window wider than X allows and the program ends.
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    GtkWidget *box = gtk_widget_get_parent(label);
    int limit = gdk_screen_get_height(gtk_widget_get_screen(label)) / 2;
    GtkRequisition r;
    gtk_widget_size_request(label, &r);
    if (!box || !GTK_IS_BOX(box) || r.height <= limit)
        return;
    gboolean expand, fill;
    guint padding;
    GtkPackType pack;
    gint position = 0;
    gtk_box_query_child_packing(GTK_BOX(box), label, &expand, &fill, &padding, &pack);
    // Packing and position have to be read while the label is still in the box; its removal loses
    // both.
    gtk_container_child_get(GTK_CONTAINER(box), label, "position", &position, NULL);
    GtkWidget *scrolled = gtk_scrolled_window_new(NULL, NULL);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    // The box may hold the last reference, so without this one the removal could free the label
    // before the scrolled view takes it.
    g_object_ref(label);
    gtk_container_remove(GTK_CONTAINER(box), label);
    gtk_scrolled_window_add_with_viewport(GTK_SCROLLED_WINDOW(scrolled), label);
    g_object_unref(label);
    gtk_viewport_set_shadow_type(GTK_VIEWPORT(gtk_bin_get_child(GTK_BIN(scrolled))), GTK_SHADOW_NONE);
    GtkRequisition bar;
    gtk_widget_size_request(GTK_SCROLLED_WINDOW(scrolled)->vscrollbar, &bar);
    // The view never scrolls sideways, so its width has to hold the label, the vertical bar and 8
    // pixels of slack.
    gtk_widget_set_size_request(scrolled, r.width + bar.width + 8, limit);
    gtk_box_pack_start(GTK_BOX(box), scrolled, expand, fill, padding);
    // Packing at the start has lost a label that was packed at the end; this call puts its pack
    // type back before the position is restored.
    gtk_box_set_child_packing(GTK_BOX(box), scrolled, expand, fill, padding, pack);
    gtk_box_reorder_child(GTK_BOX(box), scrolled, position);
    gtk_widget_show_all(scrolled);
}

// Asks the window manager to change one state of a window: action 0 takes it off, 1 sets it. The
// manager owns the property of a shown window, so the request goes to the root window, with the
// masks a manager listens for, and names the window inside the event.
static void sendWmState(GdkWindow *window, long action, const char *property)
{
    GdkDisplay *d = gdk_drawable_get_display(window);
    Display *x = GDK_DISPLAY_XDISPLAY(d);
    XEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = GDK_WINDOW_XID(window);
    ev.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(d, "_NET_WM_STATE");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = action;
    ev.xclient.data.l[1] = (long)gdk_x11_get_xatom_by_name_for_display(d, property);
    XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(x);
}

void GDKwindowSetKeepAbove(GdkWindow *window, int on)
{
    if (!GDK_IS_WINDOW(window)) {
        g_log(G_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL, "file %s: line %d (%s): assertion `%s' failed", "utils/gtkutils",
              385, "GDKwindowSetKeepAbove", "GDK_IS_WINDOW (window)");
        return;
    }
    if (GDK_WINDOW_DESTROYED(window))
        return;
    // Below and above contradict each other, so below is taken off first. Switching off removes
    // only above and does not bring an earlier below back.
    if (on) {
        sendWmState(window, 0, "_NET_WM_STATE_BELOW");
        sendWmState(window, 1, "_NET_WM_STATE_ABOVE");
    } else {
        sendWmState(window, 0, "_NET_WM_STATE_ABOVE");
    }
}

// Handles at most one waiting event and does not block when there is none.
void GTKyieldOne(void)
{
    if (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
}

// What onSelectorOk needs to know, kept as object data of the chooser and freed with it.
struct SelectorOk {
    GCallback ok;
    gpointer data;
    // Set when the caller gave no destroyed callback; with one, closing the chooser after OK is
    // left to the caller.
    int destroyAfter;
    int directory;
};

// Runs the caller's callback for the OK button. A directory chooser whose path is no existing
// directory shows a message and stays open without calling it.
static void onSelectorOk(GtkWidget *, gpointer selector)
{
    SelectorOk *s = (SelectorOk *)g_object_get_data(G_OBJECT(selector), "tvmxc-selector");
    if (!s)
        return;
    if (s->directory) {
        const gchar *path = gtk_file_selection_get_filename(GTK_FILE_SELECTION(selector));
        if (!path || !g_file_test(path, G_FILE_TEST_IS_DIR)) {
            ShowMessage(GTK_WIDGET(selector), 0, 1, "Please select a directory");
            return;
        }
    }
    // The callback may destroy the chooser: it and its record live until this handler ends.
    g_object_ref(selector);
    if (s->ok)
        ((void (*)(GtkWidget *, gpointer))s->ok)(GTK_WIDGET(selector), s->data);
    if (s->destroyAfter)
        gtk_widget_destroy(GTK_WIDGET(selector));
    g_object_unref(selector);
}

// Builds both kinds of chooser, modal and above the parent's window. The ok callback gets the
// chooser and data. The destroyed callback gets data for files, but a DirSelection record for
// directories.
static GtkWidget *makeSelector(GtkWidget *parent, const char *title, GCallback ok, gpointer data,
                               GCallback destroyed, const char *initial, int directory)
{
    GtkWidget *fs = gtk_file_selection_new(title ? MSGtr(title) : "");
    if (initial) {
        // A name the chooser cannot show (a server's bytes that are not in the file-name
        // encoding) is proposed in its display form.
        gchar *utf8 = g_filename_to_utf8(initial, -1, NULL, NULL, NULL);
        gchar *shown = NULL;
        if (!utf8) {
            gchar *display = g_filename_display_name(initial);
            shown = g_filename_from_utf8(display, -1, NULL, NULL, NULL);
            g_free(display);
        }
        // The name goes in as it stands if it converts to UTF-8, else as its display form turned
        // back into a file name. If that fails as well, nothing is proposed.
        if (utf8 || shown)
            gtk_file_selection_set_filename(GTK_FILE_SELECTION(fs), shown ? shown : initial);
        g_free(utf8);
        g_free(shown);
    }
    gtk_window_set_position(GTK_WINDOW(fs), GTK_WIN_POS_CENTER);
    GtkWidget *top = parent ? gtk_widget_get_toplevel(parent) : NULL;
    if (top && GTK_IS_WINDOW(top))
        gtk_window_set_transient_for(GTK_WINDOW(fs), GTK_WINDOW(top));
    gtk_window_set_modal(GTK_WINDOW(fs), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(fs), TRUE);
    SelectorOk *s = g_new0(SelectorOk, 1);
    s->ok = ok;
    s->data = data;
    s->destroyAfter = destroyed == NULL;
    s->directory = directory;
    g_object_set_data_full(G_OBJECT(fs), "tvmxc-selector", s, g_free);
    g_signal_connect(GTK_FILE_SELECTION(fs)->ok_button, "clicked", G_CALLBACK(onSelectorOk), fs);
    g_signal_connect_swapped(GTK_FILE_SELECTION(fs)->cancel_button, "clicked", G_CALLBACK(gtk_widget_destroy), fs);
    GLADE_HOOKUP_OBJECT(fs, fs, "FileSelection");
    GLADE_HOOKUP_OBJECT(fs, GTK_FILE_SELECTION(fs)->ok_button, "btnOK");
    GLADE_HOOKUP_OBJECT(fs, GTK_FILE_SELECTION(fs)->cancel_button, "btnCancel");
    if (destroyed) {
        if (directory) {
            // Object data outlives the "destroy" signal and goes only when the chooser is freed,
            // so the record is still valid in the destroyed callback.
            DirSelection *d = g_new0(DirSelection, 1);
            d->selector = fs;
            d->ok = ok;
            d->data = data;
            g_object_set_data_full(G_OBJECT(fs), "tvmxc-dirselection", d, g_free);
            g_signal_connect(fs, "destroy", destroyed, d);
        } else {
            g_signal_connect(fs, "destroy", destroyed, data);
        }
    }
    gtk_widget_show(fs);
    return fs;
}

GtkWidget *GTKcreateFileSelection(GtkWidget *parent, const char *title, GCallback ok, gpointer data,
                                  GCallback destroyed, const char *filename)
{
    return makeSelector(parent, title, ok, data, destroyed, filename, 0);
}

GtkWidget *create_directory_selection(GtkWidget *parent, const char *title, GCallback ok, gpointer data,
                                      GCallback destroyed, const char *path)
{
    return makeSelector(parent, title, ok, data, destroyed, path, 1);
}

// ---- file names ----

int GuiCheckFilename(char **name, const char *extension, int opening)
{
    // On success *name is freed and replaced by the trimmed name with its extension, so it must
    // come from GLib's allocator. On refusal *name stays as it was and the reason is stored as the
    // last error, which checkedPath then shows.
    if (!name)
        return 0;
    gchar *n = g_strstrip(g_strdup(*name ? *name : ""));
    size_t e = extension ? strlen(extension) : 0;
    if (e) {
        const char *dot = strrchr(n, '.');
        int append = !dot;
        if (dot) {
            size_t own = strlen(dot);
            if (own > e) {
                append = 1;
            } else if (opening) {
                // For opening, a shortened extension is enough: with ".html", "a.htm" is compared
                // over 4 characters and kept. For saving, the whole extension must match, ignoring
                // ASCII case. A longer ending such as "a.html" for ".txt" gets the extension added
                // and becomes "a.html.txt".
                size_t cmp = own;
                if (e > 4 && cmp > e - 1)
                    cmp = e - 1;
                append = g_ascii_strncasecmp(dot, extension, cmp) != 0;
            } else {
                append = g_ascii_strcasecmp(dot, extension) != 0;
            }
        }
        if (append) {
            gchar *joined = g_strconcat(n, extension, NULL);
            g_free(n);
            n = joined;
        }
    }
    size_t len = strlen(n);
    const char *err = NULL;
    // Nothing is left besides the extension: an empty name has become ".txt", whose 4 characters
    // are no more than the extension's own.
    if (e && len <= e && n[0] == '.')
        err = MESGWarnFilenameEmpty;
    else if (len > 128)
        err = MESGWarnFilenameTooBig;
    else {
        // The extension's own dot joins the dots before it. For ".." and ".txt" the name is
        // "...txt" with 3 leading dots, more than the 2 characters in front of the extension, so
        // it is refused.
        size_t dots = strspn(n, ".");
        if (len && dots > len - e)
            err = MESGWarnFilenameAllDots;
        // Letters and digits of any script, one rule in every locale; bytes that are not
        // UTF-8 are refused.
        if (!err && !g_utf8_validate(n, -1, NULL))
            err = MESGWarnFilenameInvalid;
        // Stepping by characters needs valid UTF-8, which the check before has established. A '/'
        // is refused here too, so a typed name cannot lead to another directory.
        for (const char *p = n; !err && *p; p = g_utf8_next_char(p)) {
            gunichar c = g_utf8_get_char(p);
            if (!g_unichar_isalnum(c) && c != ' ' && c != '-' && c != '.' && c != '_')
                err = MESGWarnFilenameInvalid;
        }
    }
    if (err) {
        UTILSsetLastErrorMsg(MSGtr(err));
        g_free(n);
        return 0;
    }
    g_free(*name);
    *name = n;
    return 1;
}

// Takes over value: it goes to the caller in place of the old text, which is freed, or is freed
// itself when the caller does not want it. The old text must therefore be null or from GLib.
static void setOut(char **out, gchar *value)
{
    if (!out) {
        g_free(value);
        return;
    }
    g_free(*out);
    *out = value;
}

// judge 0: the name is the program's own (a server's name, a proposal left unchanged): it is
// taken as it stands, not held to the rules for typed names.
static int checkedPath(GtkWidget *parent, const char *path, int opening, const char *extension, int judge,
                       char **directory, char **fullPath, char **baseName)
{
    if (!path)
        return 0;
    // A result of 0 can still set outputs: a directory is handed back as such, so that the caller
    // can go there.
    if (g_file_test(path, G_FILE_TEST_IS_DIR)) {
        setOut(directory, g_strdup(path));
        return 0;
    }
    const char *slash = strrchr(path, '/');
    // A bare name is handed back as both full path and base name, unchecked and with the result 0.
    if (!slash) {
        setOut(fullPath, g_strdup(path));
        setOut(baseName, g_strdup(path));
        return 0;
    }
    char *base = g_strdup(slash + 1);
    if (!judge && !*base)
        UTILSsetLastErrorMsg(MSGtr(MESGWarnFilenameInvalid));
    if (judge ? !GuiCheckFilename(&base, extension, opening) : !*base) {
        g_free(base);
        ShowMessage(parent, 0, 1, UTILSgetLastErrorMsg());
        return 0;
    }
    // The directory keeps its final '/': "/a/b/c.txt" gives "/a/b/". It is handed out before the
    // questions below, so it is set even when the user refuses to overwrite.
    gchar *dir = g_strndup(path, slash - path + 1);
    gchar *full = g_strconcat(dir, base, NULL);
    setOut(directory, dir);
    int exists = g_file_test(full, G_FILE_TEST_EXISTS);
    if (!opening && exists && !GuiIsOverwrite(parent, full, 1)) {
        g_free(full);
        g_free(base);
        return 0;
    }
    if (opening && !exists) {
        gchar *text = g_strconcat(MSGtr(MESGWarnFileCannotOpen), full, NULL);
        GuiMessageBox(parent, 1, text, GUI_MSG_WARNING, MSGtr("_OK"), NULL, NULL);
        g_free(text);
        g_free(full);
        g_free(base);
        return 0;
    }
    setOut(fullPath, full);
    setOut(baseName, base);
    return 1;
}

int GuiValidFilename(GtkWidget *parent, const char *path, int opening, const char *extension, char **directory,
                     char **fullPath, char **baseName)
{
    return checkedPath(parent, path, opening, extension, 1, directory, fullPath, baseName);
}

int GuiProgramFilename(GtkWidget *parent, const char *path, int opening, char **directory, char **fullPath,
                       char **baseName)
{
    return checkedPath(parent, path, opening, NULL, 0, directory, fullPath, baseName);
}

// ---- help and browser ----

char *GUIhelpMapLookup(const char *path, const char *topic, int *opened)
{
    // Finds the first line whose first word is the topic and returns its second word as a new text
    // to be released with free. opened tells a map that could not be read from one without the
    // topic.
    FILE *fp = NULL;
    if (opened)
        *opened = 0;
    if (!path || !MUSTOPENFILE(&fp, path, 1) || !fp)
        return NULL;
    if (opened)
        *opened = 1;
    // A line such as "intro -> start.html" splits into "intro" and "start.html". As '-' and '/'
    // separate words too, neither a topic nor a page name can contain them.
    static const char seps[] = "\t *\r\n->/";
    char line[254];
    char *page = NULL;
    while (!page && fgets(line, sizeof line, fp)) {
        char *save = NULL;
        char *first = strtok_r(line, seps, &save);
        if (!first || strcmp(first, topic ? topic : ""))
            continue;
        char *second = strtok_r(NULL, seps, &save);
        if (second)
            page = strdup(second);
    }
    fclose(fp);
    return page;
}

// data is the topic. A missing topic, installation directory, map or entry leads to the fallback
// page, so some page is passed to the browser in each case; an unreadable map is reported before
// that.
void on_Help(GtkWidget *widget, gpointer data)
{
    const char *topic = (const char *)data;
    // Up as lookup_widget goes: a menu's item leads to the widget the menu is attached to,
    // never to the menu's own pop-up window.
    GtkWidget *window = NULL;
    for (GtkWidget *w = widget ? widget->parent : NULL; w && !window;)
        if (GTK_IS_MENU(w))
            w = gtk_menu_get_attach_widget(GTK_MENU(w));
        else if (GTK_IS_WINDOW(w))
            window = w;
        else
            w = w->parent;
    const char *install = CONFIGgetInstallDir();
    char *page = NULL;
    if (topic && install) {
        char *map = buildPath(3, install, "help", "HelpMappingsClient.ini");
        int opened = 0;
        char *file = GUIhelpMapLookup(map, topic, &opened);
        if (!opened) {
            gchar *text = g_strconcat(MSGtr(MESGWarnFileCannotOpen), map ? map : "", NULL);
            ShowMessage(window, 0, 2, text);
            g_free(text);
        }
        if (file)
            page = g_strdup_printf("%s/help/%s", install, file);
        free(file);
        free(map);
    }
    if (!page) {
        // "file:///" and the path without its leading '/'.
        char *fallback = buildPath(3, "file:///", install ? install : "", "TolvarVimora.html");
        page = g_strdup(fallback ? fallback : "file:///TolvarVimora.html");
        free(fallback);
    }
    GuiShowBrowser(window, page);
    g_free(page);
}

static void reapChild(GPid pid, gint, gpointer)
{
    g_spawn_close_pid(pid);
}

// Starts one browser; 1 when it started and wrote no error output at once.
static int tryBrowser(const char *const *words, const char *url, int errFd)
{
    // The size of this file later decides whether the browser complained, so the output of the one
    // tried before has to go first.
    if (ftruncate(errFd, 0) != 0 || lseek(errFd, 0, SEEK_SET) != 0)
        return 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    // Closes the rest only after the error file has become descriptor 2; in the other order there
    // would be nothing left to copy.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // Room for the longest case: "kfmclient", "exec", the address and the closing null.
    const char *argv[4];
    int n = 0;
    for (; words[n]; n++)
        argv[n] = words[n];
    argv[n++] = url;
    argv[n] = NULL;
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, NULL, (char *const *)argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return 0;
    // Right after the start: give the program a moment to fail or complain.
    int status = 0, ended = 0;
    // Waits at most 20 times 10 ms, about 0.2 s, and less if the program ends sooner.
    for (int i = 0; i < 20 && !ended; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            ended = 1;
        else
            g_usleep(10000);
    }
    struct stat st;
    int clean = fstat(errFd, &st) == 0 && st.st_size == 0;
    // A program may end at once and still have succeeded, for instance by handing the address to a
    // running browser, so exit code 0 without error output counts as started.
    if (ended)
        return clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Still running: the watch collects the child when it ends, or it would stay as a zombie. A
    // child that has ended was already collected by waitpid and must not be watched.
    g_child_watch_add(pid, reapChild, NULL);
    return clean;
}

static gboolean endPause(gpointer loop)
{
    g_main_loop_quit((GMainLoop *)loop);
    return FALSE;
}

// Tries the browsers in order until one counts as started and shows a message if none does. The
// loop at the end lets other callbacks run for about a second, even after a failure, so callers
// cannot count on their widgets being unchanged afterwards.
void GuiShowBrowser(GtkWidget *parent, const char *url)
{
    static const char *const browsers[][3] = {
        {"firefox", NULL, NULL}, {"mozilla", NULL, NULL}, {"netscape7", NULL, NULL},
        {"netscape", NULL, NULL}, {"kfmclient", "exec", NULL},
    };
    // The error output goes to the checked temporary directory, else to a file of no name.
    int tmp = CONFIGgetUserTempDirFd();
    // A symbolic link under this name is refused instead of followed. With no error file no
    // browser is tried.
    int errFd = tmp >= 0 ? openat(tmp, ".browser.error", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)
                         : memfd_create(".browser.error", MFD_CLOEXEC);
    int started = 0;
    for (size_t i = 0; errFd >= 0 && url && !started && i < G_N_ELEMENTS(browsers); i++)
        started = tryBrowser(browsers[i], url, errFd);
    if (errFd >= 0)
        close(errFd);
    if (!started)
        GuiMessageBox(parent, 0, MSGtr("Browser is not found"), GUI_MSG_WARNING, MSGtr("_OK"), NULL, NULL);
    // A second for the browser to come up, the loop running meanwhile: the GUI answers.
    GMainLoop *pause = g_main_loop_new(NULL, FALSE);
    g_timeout_add(1000, endPause, pause);
    g_main_loop_run(pause);
    g_main_loop_unref(pause);
}

// ---- geometry and the settings file ----

static int readInt(const char *section, const char *key)
{
    // A missing path or key gives 0, which the callers take as "no size saved" for a width or
    // height.
    char *path = getTvMSettingsFilePath();
    int v = path ? XGetPrivateProfileInt(section, key, 0, path) : 0;
    free(path);
    return v;
}

static void writeInt(const char *path, const char *section, const char *key, long value)
{
    char text[32];
    snprintf(text, sizeof text, "%ld", value);
    XWritePrivateProfileString(section, key, text, path);
}

// Geometry is also saved without the user's setting when a reconnection is under way, and
// restoreGeometryOn reads it back once an automatic one has been attempted.
static int saveGeometryOn(void)
{
    return XDESKSETget()->SaveGeometry || connection_reconnect();
}

static int restoreGeometryOn(void)
{
    return XDESKSETget()->SaveGeometry || CONNmngrAutoReconnectAttempted();
}

// The keys written into .settings since the lock was taken go out with the file as it is now
// (another instance's changes kept); the box of a failure only once the lock is let go.
static void flushSettings(const char *path, int lock)
{
    int saved = XFlushProfile(path);
    fileUnlock(lock);
    if (!saved)
        TVMCwarnFileNotSaved(path);
}

void GUIsaveGeometry(GtkWidget *window, const char *section)
{
    if (!section || !saveGeometryOn() || !window || !GTK_IS_WINDOW(window))
        return;
    char *path = getTvMSettingsFilePath();
    if (!path)
        return;
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    int state = window->window ? (int)gdk_window_get_state(window->window) : 0;
    // The values are collected before the lock is taken, so it is held only while the keys are
    // written; flushSettings releases it.
    int lock = CONFIGlockUserFiles();
    writeInt(path, section, "X", x);
    writeInt(path, section, "Y", y);
    writeInt(path, section, "Width", w);
    writeInt(path, section, "Height", h);
    writeInt(path, section, "State", state);
    flushSettings(path, lock);
    free(path);
}

void GUIrestoreGeometry(GtkWidget *window, const char *section)
{
    if (!section || !restoreGeometryOn() || !window || !GTK_IS_WINDOW(window))
        return;
    GtkWindow *win = GTK_WINDOW(window);
    int w = readInt(section, "Width"), h = readInt(section, "Height");
    if (w > 0 && h > 0)
        gtk_window_resize(win, w, h);
    int x = readInt(section, "X"), y = readInt(section, "Y");
    GdkScreen *s = gdk_screen_get_default();
    int sw = s ? gdk_screen_get_width(s) : 0, sh = s ? gdk_screen_get_height(s) : 0;
    // A position up to 4 pixels beyond the left or top edge is accepted, but one that starts past
    // the right or bottom edge is not: on a screen 1920 wide, x = 1920 is ignored. The screen may
    // have shrunk since the position was saved.
    if (x >= -4 && y >= -4 && (sw <= 0 || x < sw) && (sh <= 0 || y < sh))
        gtk_window_move(win, x, y);
    int state = readInt(section, "State");
    if (state & GDK_WINDOW_STATE_MAXIMIZED)
        gtk_window_maximize(win);
    if (state & GDK_WINDOW_STATE_FULLSCREEN)
        gtk_window_fullscreen(win);
    if (state & GDK_WINDOW_STATE_ICONIFIED)
        gtk_window_iconify(win);
    if (state & GDK_WINDOW_STATE_STICKY)
        gtk_window_stick(win);
}

// Words 1 to 5 of the signal hold X, Y, width, height and state, in the order of keys. Nothing is
// saved when width or height is zero or in full-screen mode, so the last usable geometry stays in
// the file.
void AdaptorSaveGeometry(const EngineSignal *quit)
{
    if (!quit || !saveGeometryOn() || !quit->word[3] || !quit->word[4] || XDESKSETget()->FullScreen)
        return;
    char *path = getTvMSettingsFilePath();
    if (!path)
        return;
    static const char *const keys[] = {"X", "Y", "Width", "Height", "State"};
    int lock = CONFIGlockUserFiles();
    // The value is cut to 32 bits and read as signed, so that a position left of the screen keeps
    // its sign: 0xFFFFFFF6 is written as -10.
    for (int i = 0; i < 5; i++)
        writeInt(path, "ADAPTOR", keys[i], (long)(int32_t)(uint32_t)quit->word[i + 1]);
    flushSettings(path, lock);
    free(path);
}

// Keeps a coordinate that leaves at least 10 pixels of the screen's extent, else gives 0: for a
// screen of 1920 the range is -1910 to 1910.
static int keepCoordinate(int v, int screen)
{
    return screen > 0 && 10 - screen <= v && v < screen - 9 ? v : 0;
}

// Sends the engine the geometry for its window and returns what engine_notify answers, or 0
// without sending in full-screen mode or outside single-window mode. The given width and height
// are used only when restoring is off.
int AdaptorRestoreGeometry(int width, int height)
{
    if (XDESKSETget()->FullScreen || !effectiveSingleWindowMode())
        return 0;
    EngineRequest r;
    memset(&r, 0, sizeof r);
    r.type = REQ_ADAPTOR_GEOMETRY;
    if (restoreGeometryOn()) {
        int w = readInt("ADAPTOR", "Width"), h = readInt("ADAPTOR", "Height");
        int x = readInt("ADAPTOR", "X"), y = readInt("ADAPTOR", "Y");
        GdkScreen *s = gdk_screen_get_default();
        x = s ? keepCoordinate(x, gdk_screen_get_width(s)) : 0;
        y = s ? keepCoordinate(y, gdk_screen_get_height(s)) : 0;
        r.word[0] = (uint32_t)x;
        r.word[1] = (uint32_t)y;
        r.word[2] = (uint32_t)w;
        r.word[3] = (uint32_t)h;
        // 1 tells the engine that a saved size is present; with either part missing it is 0, as in
        // the branch without restoring.
        r.argument = w != 0 && h != 0;
    } else {
        r.word[2] = (uint32_t)width;
        r.word[3] = (uint32_t)height;
        r.argument = 0;
    }
    return engine_notify(&r);
}

void Adaptor_configure(int width, int height)
{
    AdaptorRestoreGeometry(width, height);
}

// ---- host histories ----

static char *readText(const char *section, const char *key, int size)
{
    // Returns a new text for free, empty when the key or path is missing and null only when memory
    // runs out. The extra byte leaves room for the closing zero of a value of size bytes.
    char *path = getTvMSettingsFilePath();
    char *buf = (char *)calloc(1, size + 1);
    if (path && buf)
        XGetPrivateProfileString(section, key, "", buf, size + 1, path);
    free(path);
    return buf;
}

// Stored under plain "Host", apart from the numbered keys Host0 to Host9 that the lists use.
void GUIcacheChoosenHost(const char *host, const char *section)
{
    if (!host || !section)
        return;
    char *path = getTvMSettingsFilePath();
    if (path)
        XWritePrivateProfileString(section, "Host", host, path);
    free(path);
}

// An empty stored value counts as none and gives null; otherwise the caller releases the text with
// free.
char *GUIgetLastChoosenHost(const char *section)
{
    if (!section)
        return NULL;
    char *h = readText(section, "Host", 255);
    if (h && !*h) {
        free(h);
        return NULL;
    }
    return h;
}

// The non-empty values of Host0 to Host9, in order (new texts).
static GList *readHosts(const char *section)
{
    // Gaps are closed: with only Host0 and Host2 set the list has two elements. The texts are
    // copied so that the callers can free them with g_free, as readText uses calloc.
    GList *hosts = NULL;
    for (int i = 0; section && i < 10; i++) {
        char key[16];
        snprintf(key, sizeof key, "%s%d", "Host", i);
        char *h = readText(section, key, 255);
        if (h && *h)
            hosts = g_list_append(hosts, g_strdup(h));
        free(h);
    }
    return hosts;
}

// Fills the list and puts the first host into the entry. Without saved hosts the combo keeps what
// it has.
void GUIpopulateHostCombo(GtkWidget *combo, const char *section)
{
    if (!combo || !GTK_IS_COMBO(combo))
        return;
    GList *hosts = readHosts(section);
    if (hosts) {
        gtk_combo_set_popdown_strings(GTK_COMBO(combo), hosts);
        gtk_entry_set_text(GTK_ENTRY(GTK_COMBO(combo)->entry), (const char *)hosts->data);
    }
    g_list_free_full(hosts, g_free);
}

// The text belongs to the item's label and holds only as long as the item; an item without a label
// gives "".
static const char *itemLabel(GtkWidget *item)
{
    GtkWidget *child = GTK_IS_BIN(item) ? GTK_BIN(item)->child : NULL;
    return child && GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : "";
}

// Writes label i to key Host<i>, at most ten. Keys beyond n are left alone: three labels change
// Host0 to Host2, and an older Host3 stays.
static void writeHosts(const char *section, const char *const *labels, int n)
{
    char *path = getTvMSettingsFilePath();
    if (!path)
        return;
    int lock = CONFIGlockUserFiles();
    for (int i = 0; i < n && i < 10; i++) {
        if (!labels[i] || !*labels[i])
            continue;  // an empty item keeps its number and the old value
        char key[16];
        snprintf(key, sizeof key, "%s%d", "Host", i);
        XWritePrivateProfileString(section, key, labels[i], path);
    }
    flushSettings(path, lock);
    free(path);
}

void GUIcacheHostCombo(GtkWidget *combo, const char *section)
{
    if (!combo || !GTK_IS_COMBO(combo) || !section || !*section)
        return;
    GList *items = gtk_container_get_children(GTK_CONTAINER(GTK_COMBO(combo)->list));
    const char *labels[10];
    int n = 0;
    for (GList *i = items; i && n < 10; i = i->next)
        labels[n++] = itemLabel(GTK_WIDGET(i->data));
    writeHosts(section, labels, n);
    g_list_free(items);
}

// Rebuilds the list with text first and drops other items equal to it, ignoring ASCII case:
// raising "b" in A, B, C gives b, A, C. Only the widget changes; GUIcacheHostCombo saves the
// order.
void GTKraiseItemToComboTop(GtkWidget *combo, const char *text)
{
    if (!combo || !GTK_IS_COMBO(combo) || !text || !*text)
        return;
    GList *items = gtk_container_get_children(GTK_CONTAINER(GTK_COMBO(combo)->list));
    GList *strings = g_list_append(NULL, g_strdup(text));
    for (GList *i = items; i; i = i->next) {
        const char *l = itemLabel(GTK_WIDGET(i->data));
        if (g_ascii_strcasecmp(l, text))
            strings = g_list_append(strings, g_strdup(l));
    }
    g_list_free(items);
    // New list strings can change the entry, so its text is copied first and put back afterwards.
    gchar *entry = g_strdup(gtk_entry_get_text(GTK_ENTRY(GTK_COMBO(combo)->entry)));
    gtk_combo_set_popdown_strings(GTK_COMBO(combo), strings);
    gtk_entry_set_text(GTK_ENTRY(GTK_COMBO(combo)->entry), entry);
    g_free(entry);
    g_list_free_full(strings, g_free);
}

// Appends to the rows already in the store without clearing it, so a second call would list the
// hosts twice.
void GUIpopulateHostlist(GtkTreeView *view, const char *section)
{
    GtkTreeModel *m = view ? gtk_tree_view_get_model(view) : NULL;
    if (!m || !GTK_IS_LIST_STORE(m))
        return;
    GList *hosts = readHosts(section);
    for (GList *h = hosts; h; h = h->next) {
        GtkTreeIter it;
        gtk_list_store_append(GTK_LIST_STORE(m), &it);
        gtk_list_store_set(GTK_LIST_STORE(m), &it, 0, (const char *)h->data, -1);
    }
    g_list_free_full(hosts, g_free);
}

void GUIcacheHostlist(GtkTreeView *view, const char *section)
{
    GtkTreeModel *m = view ? gtk_tree_view_get_model(view) : NULL;
    if (!m || !section || !*section)
        return;
    gchar *rows[10] = {NULL};
    int n = 0;
    GtkTreeIter it;
    // Reads at most ten rows. The model hands out copies of the texts, which are freed below once
    // writeHosts is done with them.
    for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok && n < 10; ok = gtk_tree_model_iter_next(m, &it))
        gtk_tree_model_get(m, &it, 0, &rows[n++], -1);
    writeHosts(section, rows, n);
    for (int i = 0; i < n; i++)
        g_free(rows[i]);
}

// ---- print command and language ----

void GUIsaveDefaultPrintCommand(const char *command)
{
    char *path = getTvMSettingsFilePath();
    if (!path)
        return;
    int lock = CONFIGlockUserFiles();
    XWritePrivateProfileString("PRINTING", "PrintCommand", command ? command : "", path);
    flushSettings(path, lock);
    free(path);
    // The client settings write the same key when they are saved: keep them in step.
    ClientSettings *s = SETTINGSgetSettings();
    free(s->PrintCommand);
    s->PrintCommand = strdup(command ? command : "");
}

const char *GUIgetDefaultPrintCommand(void)
{
    // Shared by all calls: the next one overwrites the returned text, and the caller must not free
    // it. A command longer than 511 bytes does not fit.
    static char buf[512];
    char *path = getTvMSettingsFilePath();
    buf[0] = 0;
    if (path)
        XGetPrivateProfileString("PRINTING", "PrintCommand", "", buf, sizeof buf, path);
    free(path);
    return buf;
}

// Finds the menu item by the name in the row's menuItem, which must have been registered on this
// very window. The row is not checked here.
static GtkWidget *languageItem(GtkWidget *window, int row)
{
    GObject *w = window ? G_OBJECT(window) : NULL;
    return w ? (GtkWidget *)g_object_get_data(w, langMap[row].menuItem) : NULL;
}

// An unknown row falls back to row 0. Activating an item runs its signal handlers if it was not
// active before.
void GUImenuSetLanguage(GtkWidget *window, int row)
{
    if (row < 0 || row >= LANGMAP_ROWS)
        row = 0;
    GtkWidget *item = languageItem(window, row);
    if (item && GTK_IS_CHECK_MENU_ITEM(item))
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), TRUE);
}

// Takes the first active language item, or row 0 if none is, and stores it in the client settings.
// Returns 1 only if the user then answers Yes; after No the new language stays stored all the
// same.
int GUIchangeLanguage(GtkWidget *window)
{
    int row = 0;
    for (int i = 0; i < LANGMAP_ROWS; i++) {
        GtkWidget *item = languageItem(window, i);
        if (item && GTK_IS_CHECK_MENU_ITEM(item) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item))) {
            row = i;
            break;
        }
    }
    ClientSettings *s = SETTINGSgetSettings();
    if (row == s->Language)
        return 0;
    s->Language = row;
    // An unset LANGUAGE counts as "auto". If the chosen language is the one the program already
    // runs with, there is nothing to ask.
    const char *env = getenv("LANGUAGE");
    if (!strcmp(langMap[row].language, env ? env : "auto"))
        return 0;
    return GuiMessageBox(window, 1, MESGInfoChangeLanguage, GUI_MSG_INFO, "_Yes", "_No", NULL) == GUI_BTN_FIRST;
}

void GUIsetLanguage(void) {}

// ---- main loops ----

namespace {
struct RunningLoop {
    GMainLoop *loop;
    guint gtkLevel;  // gtk_main's depth when the loop started
};
// A stack of the loops now running, the innermost last. An inner loop returns before the one
// around it, so lowering the count removes the right entry.
RunningLoop s_loops[64];
int s_loopCount;
}  // namespace

void GTKrunLoop(GMainLoop *loop)
{
    if (!loop)
        return;
    // Decided once, so that only a loop that was entered is taken off again. A loop beyond the 64
    // entries still runs, just without a record.
    int known = s_loopCount < (int)(sizeof s_loops / sizeof s_loops[0]);
    if (known)
        s_loops[s_loopCount++] = {loop, gtk_main_level()};
    g_main_loop_run(loop);
    if (known)
        s_loopCount--;
}

namespace {
// Links a window to its idle call; destroyNow deletes it.
struct LaterClose {
    GtkWidget *window;  // a reference of its own
    bool gone;          // destroyed meanwhile by someone else
};
}  // namespace

static void onLaterGone(GtkWidget *, gpointer p)
{
    ((LaterClose *)p)->gone = true;
}

// Runs from the main loop, outside the handler that asked for it. If someone else destroyed the
// window meanwhile, only the reference is dropped; that reference kept the pointer valid until
// now.
static gboolean destroyNow(gpointer p)
{
    LaterClose *c = (LaterClose *)p;
    if (!c->gone) {
        // The handler carries c, which is deleted below, so it must not stay connected.
        g_signal_handlers_disconnect_by_func(c->window, (gpointer)onLaterGone, c);
        gtk_widget_destroy(c->window);
    }
    g_object_unref(c->window);
    delete c;
    return FALSE;
}

// For handlers of a window that is still in use further up the stack: the destruction waits until
// the loop is idle. A second call for the same window does nothing, so there is one idle call and
// one reference.
void GTKdestroyLater(GtkWidget *window)
{
    if (!window || GTKdestroyPending(window))
        return;
    LaterClose *c = new LaterClose{GTK_WIDGET(g_object_ref(window)), false};
    g_object_set_data(G_OBJECT(window), "destroy-later", c);
    g_signal_connect(window, "destroy", G_CALLBACK(onLaterGone), c);
    g_idle_add(destroyNow, c);
}

// The mark is never taken off, so a window once handed over counts as pending for as long as it
// exists. The pointer is only compared with null, as its record may already be deleted.
int GTKdestroyPending(GtkWidget *window)
{
    return window && g_object_get_data(G_OBJECT(window), "destroy-later") != NULL;
}
