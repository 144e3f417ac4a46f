/*
 * Carries settings between a configuration file and the widgets of a property page, following a
 * table of bindings. Populating reads each key into s_value, lets an optional converter rewrite it
 * there and shows it; updating runs the other way and stores the result. Data attached to text and
 * file-menu widgets while populating tells the update which fields are untouched, so a page should
 * be populated before it is read back. s_value is shared by both directions, so converters work on
 * it in place and must stay within BIND_VALUE_SIZE.
 */
#include "editors/binding.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "editors/propsheet.h"
#include "foundation/pwdcipher.h"
#include "utils/gtkutils.h"

static char s_value[BIND_VALUE_SIZE];
// A count rather than a flag, so a populate started inside another does not end the outer one
// early.
static int s_populating;

// Object data kept on text and file-menu widgets between populate and update: what the
// file held, what the widget showed, and whether the user chose another file since.
static const char kShown[] = "bind-shown";
static const char kStored[] = "bind-stored";
static const char kPresent[] = "bind-present";
static const char kUser[] = "bind-user";
// Marks a file menu whose signal is already connected, because a page can be populated more than
// once.
static const char kHooked[] = "bind-hooked";

int bindPopulating(void)
{
    return s_populating;
}

// dest needs room for maxBytes plus the terminator, and a NULL src counts as empty. A cut never
// leaves half a UTF-8 character: "aé" is three bytes, and with maxBytes 2 the cut falls before the
// second byte of é, so only "a" is kept.
void bindCopyBounded(char *dest, const char *src, size_t maxBytes)
{
    if (!src)
        src = "";
    size_t n = strlen(src);
    if (n <= maxBytes) {
        memcpy(dest, src, n + 1);
        return;
    }
    n = maxBytes;
    // Step back to the lead byte of a character that the cut would split (at most 3 bytes).
    for (int i = 0; i < 3 && n > 0 && ((unsigned char)src[n] & 0xC0) == 0x80; i++)
        n--;
    memcpy(dest, src, n);
    dest[n] = 0;
}

GtkWidget *bindWidget(GtkWidget *page, const char *name)
{
    if (!page || !name)
        return NULL;
    // Widgets are found through object data that was stored on the page under their names.
    return (GtkWidget *)g_object_get_data(G_OBJECT(page), name);
}

// Returns the file's own text, not a copy. NULL means the key is missing, while a key without a
// value gives an empty string; keyPresent depends on that difference. Key names ignore ASCII case
// and the first match wins.
static const char *findValue(CfgFile **file, const char *section, const char *key)
{
    CfgBlock *b = file && *file ? CFG_getSection(*file, section) : NULL;
    if (!b || !key)
        return NULL;
    for (int i = 0; i < b->count; i++)
        if (b->entries[i].key && g_ascii_strcasecmp(b->entries[i].key, key) == 0)
            return b->entries[i].value ? b->entries[i].value : "";
    return NULL;
}

// dest must hold BIND_VALUE_SIZE bytes. The default applies only to a missing key, not to an empty
// value.
void getSectionKey(CfgFile **file, const char *section, const char *key, const char *def, char *dest)
{
    const char *v = findValue(file, section, key);
    bindCopyBounded(dest, v ? v : def, BIND_VALUE_SIZE - 1);
}

static int keyPresent(CfgFile **file, const char *section, const char *key)
{
    return findValue(file, section, key) != NULL;
}

int getIntSectionKey(CfgFile **file, const char *section, const char *key, int def)
{
    const char *v = findValue(file, section, key);
    // A key that is present but not numeric gives 0, not def; "12abc" gives 12.
    return v ? (int)strtol(v, NULL, 10) : def;
}

int keyIsIntValue(CfgFile **file, const char *section, const char *key, int def, int wanted)
{
    return getIntSectionKey(file, section, key, def) == wanted;
}

int keyIsValue(CfgFile **file, const char *section, const char *key, const char *def, const char *wanted)
{
    char v[BIND_VALUE_SIZE];
    getSectionKey(file, section, key, def, v);
    return strcmp(v, wanted ? wanted : "") == 0;
}

// Turns a word into its index for a menu or radio group: with the list none, low, high, "low"
// becomes "1". The comparison is case-sensitive, and an unknown word becomes the fallback index.
void keyToWidgetVal(char *value, const char *const *list, int fallback)
{
    int index = fallback;
    for (int i = 0; list && list[i]; i++)
        if (strcmp(list[i], value) == 0) {
            index = i;
            break;
        }
    snprintf(value, BIND_VALUE_SIZE, "%d", index);
}

// The reverse of keyToWidgetVal: with the same three words "2" becomes "high", and "7" becomes the
// fallback's word. If the fallback is out of range too, the value becomes empty.
void keyFromWidgetVal(char *value, const char *const *list, int fallback)
{
    int count = 0;
    while (list && list[count])
        count++;
    int index = (int)strtol(value, NULL, 10);
    if (index < 0 || index >= count)
        index = fallback;
    const char *word = index >= 0 && index < count ? list[index] : "";
    bindCopyBounded(value, word, BIND_VALUE_SIZE - 1);
}

void passwordToWidgetVal(char *value, CfgFile **file)
{
    int method = getIntSectionKey(file, "Xrunspec", "Password Method", 2);
    // Decryption happens in the caller's buffer, so a result that would not fit, or an unknown
    // method, is shown as an empty field.
    if (!PWD_IsSupportedMethod(method) || PWD_DecryptLengthNeeded(value, method) > BIND_VALUE_SIZE - 1) {
        value[0] = 0;
        return;
    }
    if (!PWD_DecryptInPlace(value, method))
        value[0] = 0;
}

void passwordFromWidgetVal(char *value, CfgFile **file)
{
    int method = getIntSectionKey(file, "Xrunspec", "Password Method", 2);
    if (!*value)
        return;  // an emptied entry stores an empty password
    if (!PWD_IsSupportedMethod(method) || PWD_EncryptLengthNeeded(value, method) > BIND_VALUE_SIZE - 1) {
        value[0] = 0;
        return;
    }
    // The file's present text is needed beside the typed one, to find out whether the password
    // changed at all.
    char *stored = (char *)malloc(BIND_VALUE_SIZE);
    if (!stored) {
        value[0] = 0;
        return;
    }
    getSectionKey(file, "Xrunspec", "Password", "", stored);
    char *plain = PWD_Decrypt(stored, method);
    // An unchanged password keeps the text the file already has. A new one is encrypted in place,
    // and if that fails the value is emptied so that the plain text is not written.
    if (plain && strcmp(plain, value) == 0)
        bindCopyBounded(value, stored, BIND_VALUE_SIZE - 1);
    else if (!PWD_EncryptInPlace(value, method))
        value[0] = 0;
    if (plain) {
        // Both the decrypted password and the stored copy are overwritten before their memory is
        // given back.
        memset(plain, 0, strlen(plain));
        PWD_Free(plain);
    }
    memset(stored, 0, BIND_VALUE_SIZE);
    free(stored);
}

static int menuItemCount(GtkWidget *option)
{
    GtkWidget *menu = gtk_option_menu_get_menu(GTK_OPTION_MENU(option));
    if (!menu)
        return 0;
    GList *items = gtk_container_get_children(GTK_CONTAINER(menu));
    int n = (int)g_list_length(items);
    // Frees only the list; the items still belong to the menu.
    g_list_free(items);
    return n;
}

// Returns newly allocated text that the caller frees with g_free.
static gchar *widgetText(GtkWidget *w, int type)
{
    if (type == BIND_ENTRY)
        return g_strdup(gtk_entry_get_text(GTK_ENTRY(w)));
    GtkTextBuffer *b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
    GtkTextIter s, e;
    gtk_text_buffer_get_bounds(b, &s, &e);
    return gtk_text_buffer_get_text(b, &s, &e, TRUE);
}

static void onFileMenuChanged(GtkOptionMenu *menu, gpointer)
{
    // Changes made while populating are not the user's, so they leave the mark alone.
    if (!s_populating)
        g_object_set_data(G_OBJECT(menu), kUser, GINT_TO_POINTER(1));
}

static void setWidget(const PageKeyBinding *r, GtkWidget *page, CfgFile **file, const char *raw)
{
    GtkWidget *w = bindWidget(page, r->widgetNames[0]);
    // A radio group has no single widget; its buttons are looked up one by one below.
    if (!w && r->widgetType != BIND_RADIO_GROUP) {
        g_warning("binding: no widget %s", r->widgetNames[0] ? r->widgetNames[0] : "");
        return;
    }
    switch (r->widgetType) {
    case BIND_TOGGLE:
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), strtol(s_value, NULL, 10) != 0);
        break;
    case BIND_ENTRY:
    case BIND_TEXTVIEW: {
        gchar *safe = GTKsafeText(s_value, BIND_VALUE_SIZE - 1);
        if (r->widgetType == BIND_ENTRY)
            gtk_entry_set_text(GTK_ENTRY(w), safe);
        else
            gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w)), safe, -1);
        g_free(safe);
        // Remembers what the widget really holds, not what was passed in, so that cleaned or
        // shortened text still compares as untouched in readWidget.
        g_object_set_data_full(G_OBJECT(w), kShown, widgetText(w, r->widgetType), g_free);
        g_object_set_data(G_OBJECT(w), kPresent, GINT_TO_POINTER(keyPresent(file, r->section, r->key)));
        break;
    }
    case BIND_OPTION_INDEX: {
        int i = (int)strtol(s_value, NULL, 10);
        // An index outside the menu leaves the present selection as it is.
        if (i >= 0 && i < menuItemCount(w))
            gtk_option_menu_set_history(GTK_OPTION_MENU(w), i);
        break;
    }
    case BIND_RADIO_GROUP: {
        int n = 0;
        while (n < BIND_MAX_NAMES && r->widgetNames[n])
            n++;
        int i = (int)strtol(s_value, NULL, 10);
        if (i >= 0 && i < n) {
            GtkWidget *b = bindWidget(page, r->widgetNames[i]);
            if (b)
                gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(b), TRUE);
        }
        break;
    }
    case BIND_FILE_MENU:
        selectFileRow(w, s_value);
        if (!g_object_get_data(G_OBJECT(w), kHooked)) {
            g_signal_connect(w, "changed", G_CALLBACK(onFileMenuChanged), NULL);
            g_object_set_data(G_OBJECT(w), kHooked, GINT_TO_POINTER(1));
        }
        // raw is the file's text before conversion, so an unchanged menu can give back exactly
        // what was there.
        g_object_set_data_full(G_OBJECT(w), kStored, g_strdup(raw), g_free);
        g_object_set_data(G_OBJECT(w), kPresent, GINT_TO_POINTER(keyPresent(file, r->section, r->key)));
        g_object_set_data(G_OBJECT(w), kUser, GINT_TO_POINTER(0));
        break;
    case BIND_SLIDER:
        gtk_range_set_value(GTK_RANGE(w), (double)strtol(s_value, NULL, 10));
        break;
    }
}

void populatePageFromSettings(CfgFile **file, const PageKeyBinding *table, GtkWidget *page)
{
    s_populating++;
    for (const PageKeyBinding *r = table; r && r->section && r->key; r++) {
        if (r->widgetType < BIND_TOGGLE || r->widgetType > BIND_SLIDER)
            continue;
        s_value[0] = 0;
        getSectionKey(file, r->section, r->key, r->defaultValue ? r->defaultValue : "", s_value);
        // Copied before the converter overwrites s_value.
        char *raw = g_strdup(s_value);
        if (r->toWidget)
            r->toWidget(s_value, file);
        setWidget(r, page, file, raw);
        g_free(raw);
    }
    s_populating--;
}

// A pasted line break would split the file's line and start a key or section of its own.
static void dropLineBreaks(char *value)
{
    char *out = value;
    for (const char *in = value; *in; in++)
        if (*in != '\r' && *in != '\n')
            *out++ = *in;
    *out = 0;
}

// 1 when the record's key is to be left as the file holds it: a text or file-menu field
// the user did not touch whose key the file has (a value that could not be shown whole is
// thus never rewritten).
static int readWidget(const PageKeyBinding *r, GtkWidget *page, int *keep)
{
    *keep = 0;
    // Returns 0 when there is nothing to store, 1 for a value that still needs its converter and 2
    // for text already in the file's form.
    GtkWidget *w = bindWidget(page, r->widgetNames[0]);
    if (!w && r->widgetType != BIND_RADIO_GROUP)
        return 0;
    s_value[0] = 0;
    switch (r->widgetType) {
    case BIND_TOGGLE:
        strcpy(s_value, gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)) ? "1" : "0");
        break;
    case BIND_ENTRY:
    case BIND_TEXTVIEW: {
        gchar *t = widgetText(w, r->widgetType);
        const char *shown = (const char *)g_object_get_data(G_OBJECT(w), kShown);
        // Untouched text is kept only if the key exists; for a missing key the shown default is
        // written out.
        if (shown && strcmp(shown, t) == 0 && g_object_get_data(G_OBJECT(w), kPresent))
            *keep = 1;
        bindCopyBounded(s_value, t, BIND_VALUE_SIZE - 1);
        g_free(t);
        if (r->widgetType == BIND_ENTRY)
            dropLineBreaks(s_value);
        break;
    }
    case BIND_OPTION_INDEX:
        snprintf(s_value, sizeof s_value, "%d", gtk_option_menu_get_history(GTK_OPTION_MENU(w)));
        break;
    case BIND_RADIO_GROUP: {
        int found = -1;
        for (int i = 0; i < BIND_MAX_NAMES && r->widgetNames[i]; i++) {
            GtkWidget *b = bindWidget(page, r->widgetNames[i]);
            if (b && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(b))) {
                found = i;
                break;
            }
        }
        // With no button active the key stays as it is.
        if (found < 0)
            return 0;
        snprintf(s_value, sizeof s_value, "%d", found);
        break;
    }
    case BIND_FILE_MENU: {
        const char *stored = (const char *)g_object_get_data(G_OBJECT(w), kStored);
        // Until the user picks another row, the stored text counts and the menu's own label is not
        // consulted.
        if (stored && !g_object_get_data(G_OBJECT(w), kUser)) {
            if (g_object_get_data(G_OBJECT(w), kPresent))
                *keep = 1;
            bindCopyBounded(s_value, stored, BIND_VALUE_SIZE - 1);
            return 2;  // the stored text as it was: no converter
        }
        char *label = NULL;
        getSelectedFile(w, &label);
        bindCopyBounded(s_value, label, BIND_VALUE_SIZE - 1);
        free(label);
        break;
    }
    case BIND_SLIDER:
        // Rounds to the nearest whole number for positions from 0 up: 2.6 becomes 3.1 and is cut
        // to 3.
        snprintf(s_value, sizeof s_value, "%d", (int)(gtk_range_get_value(GTK_RANGE(w)) + 0.5));
        break;
    }
    return 1;
}

void updateSettingsFromPage(CfgFile **file, const PageKeyBinding *table, GtkWidget *page)
{
    for (const PageKeyBinding *r = table; r && r->section && r->key; r++) {
        if (r->widgetType < BIND_TOGGLE || r->widgetType > BIND_SLIDER)
            continue;
        int keep = 0;
        int got = readWidget(r, page, &keep);
        if (!got || keep)
            continue;
        // Only text read from the widget is converted; the stored text of an untouched file menu
        // would otherwise be converted twice.
        if (got == 1 && r->fromWidget)
            r->fromWidget(s_value, file);
        // The value is written only if the file already has the section.
        CfgBlock *b = file && *file ? CFG_getSection(*file, r->section) : NULL;
        if (b)
            CFG_setKey(b, r->key, s_value);
    }
}

void bindFileMenuFollowsSelection(GtkWidget *fileMenu)
{
    // Makes readWidget take the selected row as if the user had chosen it. Populating clears the
    // mark, so this has to be called afterwards.
    if (fileMenu)
        g_object_set_data(G_OBJECT(fileMenu), kUser, GINT_TO_POINTER(1));
}
